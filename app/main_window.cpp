// SPDX-License-Identifier: GPL-3.0-or-later
#include "main_window.h"

#include "analysis/notes.h"
#include "app/live_preview.h"
#include "convert/instrument_chunks.h"
#include "engine/preview_stream.h"
#include "engine/sound_preview_stream.h"
#include "engine/waveform_summary.h"
#include "helpers/folder_helpers.h"
#include "helpers/sound_service.h"
#include "helpers/window_services.h"
#include "keyboard_hints.h"
#include "splash_window.h"
#include "waveform_strip.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>
#include <cstdlib>

namespace {

// A control's place in the client area, in twips.
struct Placement
{
    int x;
    int y;
    int width;
    int height;
};

// The controls' area at the top of the client area, in twips.
constexpr int clientWidth = 4965;
constexpr int clientHeight = 1020;

// A true minus sign, as the readouts by note show negative numbers.
constexpr QChar minusSign = QChar(0x2212);

// The master's line while its pitch is being detected.
const QString detectingText = QStringLiteral("Master: …");

constexpr int pitchPageStep = 10;

// Text1's text before the first master.
const QString text1Placeholder = QStringLiteral("Drop Master Wavfile");

// The local files of a drop, in the order of the list; empty when it carries none.
QStringList droppedFiles(const QMimeData *mime)
{
    QStringList files;
    if (mime == nullptr || !mime->hasUrls())
        return files;
    const QList<QUrl> urls = mime->urls();
    for (const QUrl &url : urls) {
        if (url.isLocalFile())
            files.append(url.toLocalFile());
    }
    return files;
}

// The work folder: "Wav_tmp" in the program's folder, made there when nothing of that name exists.
// Anything of that name is kept as it is, a file too; the work file's writes then fail and say so.
// An installed program's folder is read-only, so when the folder cannot be made there it is made
// in the user's data folder instead.
QString prepareWorkFolder(const QString &applicationFolder, const QString &userDataFolder)
{
    const QString local = QDir(applicationFolder).filePath(workFolderName);
    if (QFileInfo::exists(local) || QDir().mkdir(local))
        return local;
    const QString fallback = QDir(userDataFolder).filePath(workFolderName);
    // A failure here shows when the first work file cannot be written.
    QDir().mkpath(fallback);
    return fallback;
}

} // namespace

QString droppedOthersText(const QString &first, int others)
{
    if (others == 1)
        return QStringLiteral("Only %1 was loaded: the other file dropped with it was not. "
                              "Tonvare takes one master at a time.")
            .arg(first);
    return QStringLiteral("Only %1 was loaded: the %2 other files dropped with it were not. "
                          "Tonvare takes one master at a time.")
        .arg(first, QString::number(others));
}

QString octaveReadout(int v, const QLocale &locale)
{
    // The sign is a plain minus in every locale, as in Label3.
    const QString digits = locale.toString(std::abs(v) / 100.0, 'g', 15);
    return v < 0 ? QLatin1Char('-') + digits : digits;
}

QString rateReadout(int v, const QLocale &locale)
{
    const double rate = 100.0 * std::pow(2.0, v / 100.0) - 100.0;
    const QString digits = locale.toString(std::fabs(rate), 'f', 1);
    return (rate < 0.0 ? QLatin1Char('-') : QLatin1Char('+')) + digits;
}

QString semitoneReadout(int v, const QLocale &locale)
{
    const QString digits = locale.toString(std::abs(v) * 12 / 100.0, 'f', 2);
    return (v < 0 ? QString(minusSign) : QStringLiteral("+")) + digits + QStringLiteral(" st");
}

namespace {

// "A3 −12 ct": a note and its offset in whole cents.
QString noteAndCents(const analysis::NearestNote &note)
{
    const long cents = std::lround(note.cents);
    return QString::fromStdString(analysis::noteName(note.note)) + QLatin1Char(' ')
        + (cents < 0 ? QString(minusSign) : QStringLiteral("+")) + QString::number(std::abs(cents))
        + QStringLiteral(" ct");
}

} // namespace

QString masterNoteReadout(const analysis::PitchEstimate &estimate)
{
    if (!estimate.pitched)
        return QStringLiteral("Master: no clear pitch");
    return QStringLiteral("Master: ") + noteAndCents(analysis::nearestNote(estimate.hz))
        + QStringLiteral(" (") + QString::number(estimate.hz, 'f', 1) + QStringLiteral(" Hz)");
}

QString tunedNoteReadout(double hz, int v)
{
    return QStringLiteral("→ ") + noteAndCents(analysis::nearestNote(hz * std::exp2(v / 100.0)));
}

QString tunedNoteReadout(double hz, const PitchShift &shift)
{
    return QStringLiteral("→ ")
        + noteAndCents(analysis::nearestNote(hz * std::exp2(shift.cents() / 1200.0)));
}

PitchShift nearestNoteShift(double hz, const PitchShift &current)
{
    const double from = analysis::noteNumber(hz);
    auto note = static_cast<int>(std::lround(from + current.cents() / 100.0));
    // At the ends of the range, the nearest note within it.
    if (100.0 * (note - from) > maximumShiftCents)
        --note;
    if (100.0 * (note - from) < -maximumShiftCents)
        ++note;
    return shiftForNote(hz, note);
}

PitchShift shiftForNote(double hz, int note)
{
    return PitchShift::fromCents(100.0 * (note - analysis::noteNumber(hz)));
}

QString workFileMark(const PitchShift &shift)
{
    if (shift.isFine())
        return QString::fromStdString(centsMark(shift));
    return QString::number(shift.pitchValue());
}

QString tuneToOctaveText(int octave)
{
    return QStringLiteral("Octave %1").arg(octave);
}

QString soundLength(std::int64_t frames, int sampleRate, const QLocale &locale)
{
    if (sampleRate <= 0 || frames < 0)
        return QStringLiteral("?");
    // In two parts, so that no product overflows whatever the length.
    const std::int64_t hundredths =
        frames / sampleRate * 100 + frames % sampleRate * 100 / sampleRate;
    const std::int64_t seconds = hundredths / 100;
    const auto twoDigits = [](std::int64_t value) {
        return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
    };
    QString text = seconds >= 3600
        ? QString::number(seconds / 3600) + QLatin1Char(':') + twoDigits(seconds / 60 % 60)
        : QString::number(seconds / 60);
    return text + QLatin1Char(':') + twoDigits(seconds % 60) + locale.decimalPoint()
        + twoDigits(hundredths % 100);
}

QString masterStatusText(const convert::SourceFacts &facts,
    std::optional<std::int64_t> resultFrames, const QLocale &locale)
{
    QString rate = QString::number(facts.sampleRate / 1000.0, 'f', 3);
    while (rate.endsWith(QLatin1Char('0')))
        rate.chop(1);
    if (rate.endsWith(QLatin1Char('.')))
        rate.chop(1);
    rate.replace(QLatin1Char('.'), locale.decimalPoint());
    QString channels = facts.channels == 1 ? QStringLiteral("mono")
        : facts.channels == 2              ? QStringLiteral("stereo")
                                           : QStringLiteral("%1 channels").arg(facts.channels);
    QString text = QStringList { QString::fromStdString(facts.container),
        QString::fromStdString(facts.sampleFormat), channels, rate + QStringLiteral(" kHz"),
        soundLength(facts.frames, facts.sampleRate, locale) }
                       .join(QStringLiteral(" · "));
    if (resultFrames)
        text += QStringLiteral(" → ") + soundLength(*resultFrames, facts.sampleRate, locale);
    return text;
}

QString instrumentStatusText(const engine::SoundSamples &samples, const QLocale &locale)
{
    QStringList parts;
    if (!samples.loops.empty() && samples.sampleRate > 0) {
        const engine::SoundLoop &loop = samples.loops.front();
        const auto seconds = [&](std::int64_t frame) {
            return locale.toString(static_cast<double>(frame) / samples.sampleRate, 'f', 3);
        };
        QString text = QStringLiteral("loop %1–%2 s").arg(seconds(loop.start), seconds(loop.end));
        if (samples.loops.size() > 1)
            text += QStringLiteral(" (1 of %1)").arg(samples.loops.size());
        parts.append(text);
    }
    if (samples.root) {
        const double note = std::floor(*samples.root + 0.5);
        const long cents = std::lround((*samples.root - note) * 100.0);
        QString text = QStringLiteral("root ")
            + QString::fromStdString(analysis::noteName(static_cast<int>(note)));
        if (cents != 0)
            text += QStringLiteral(" %1%2 ct")
                        .arg(cents > 0 ? QStringLiteral("+") : QStringLiteral("\u2212"))
                        .arg(std::labs(cents));
        parts.append(text);
    }
    return parts.join(QStringLiteral(" · "));
}

MainWindow::MainWindow(const MainWindowServices &services, const QString &applicationFolder,
    const QString &userDataFolder, QWidget *parent)
    : QMainWindow(parent)
    , m_services(services)
    , m_applicationFolder(QDir::cleanPath(applicationFolder))
    , m_session(
          services.sound, services.dialog, prepareWorkFolder(m_applicationFolder, userDataFolder))
{
    setObjectName(QStringLiteral("Form1"));
    // The session's save dialogs show over this window.
    services.dialog.setOwner(this);
    setWindowTitle(programTitle);
    QIcon icon;
    icon.addFile(QStringLiteral(":/icon_32.png"), QSize(32, 32));
    icon.addFile(QStringLiteral(":/icon_16.png"), QSize(16, 16));
    setWindowIcon(icon);
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
        | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setAcceptDrops(true);
    // The controls' twip sizes suit a small system face: a condensed 7-point one fits the widest
    // readout, "+182.8", in Label3.
    QFont small = font();
    small.setFamilies({ QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("DejaVu Sans") });
    small.setPointSize(7);
    setFont(small);

    createControls();
    createMenu();
    m_livePreview = std::make_unique<LivePreview>(services.preview, *this, *m_pitchc, *m_text1);
    connect(m_livePreview.get(), &LivePreview::started, this, &MainWindow::tellWhenNoOutput);
    createTuneMenu(m_livePreview->menu());
    createRootMenu(m_livePreview->menu());
    // The status lines sit under the controls; the window grows by their height. The first says
    // what the master is, the second what the work file holds and how the preview is.
    auto *status = new QWidget(this);
    auto *lines = new QGridLayout(status);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setVerticalSpacing(0);
    m_masterStatus = new QLabel(status);
    m_masterStatus->setObjectName(QStringLiteral("masterStatus"));
    m_workFileStatus = new QLabel(status);
    m_workFileStatus->setObjectName(QStringLiteral("workFileStatus"));
    m_previewStatus = new QLabel(status);
    m_previewStatus->setObjectName(QStringLiteral("previewStatus"));
    m_previewStatus->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lines->addWidget(m_masterStatus, 0, 0, 1, 2);
    lines->addWidget(m_workFileStatus, 1, 0);
    lines->addWidget(m_previewStatus, 1, 1);
    lines->setColumnStretch(0, 1);
    statusBar()->setSizeGripEnabled(false);
    statusBar()->addWidget(status, 1);
    connect(m_livePreview.get(), &LivePreview::statusChanged, this, &MainWindow::updateStatus);
    // The strip's play line shows where the preview is heard, and a click plays from there.
    m_previewPosition =
        std::make_unique<FunctionPosition>([this] { return m_livePreview->heardFrame(); });
    m_waveform->setPositionSource(m_previewPosition.get());
    // A preview just started is heard a few milliseconds later: the strip follows it from then.
    m_awaitHeard = new QTimer(this);
    m_awaitHeard->setInterval(10);
    connect(m_awaitHeard, &QTimer::timeout, this, [this] {
        if (m_livePreview->heardFrame()) {
            m_awaitHeard->stop();
            m_waveform->followPosition();
        } else if (m_awaitHeardSince.hasExpired(1000)) {
            m_awaitHeard->stop();
        }
    });
    const auto followPreview = [this] {
        m_awaitHeardSince.start();
        m_awaitHeard->start();
    };
    connect(m_livePreview.get(), &LivePreview::started, this, followPreview);
    connect(
        m_waveform, &WaveformStrip::frameClicked, this, [this, followPreview](std::int64_t frame) {
            m_livePreview->playFrom(frame);
            followPreview();
        });
    // Its height is fixed, so that the client area keeps its own whatever the style adds later.
    statusBar()->ensurePolished();
    statusBar()->setFixedHeight(statusBar()->sizeHint().height());
    updateStatus();
    placeControls();
    m_progressTimer = new QTimer(this);
    m_progressTimer->setSingleShot(true);
    connect(m_progressTimer, &QTimer::timeout, this, &MainWindow::showProgress);
    m_progressRefresh = new QTimer(this);
    m_progressRefresh->setInterval(100);
    connect(m_progressRefresh, &QTimer::timeout, this, &MainWindow::updateProgress);
    addKeyboardHints(*this,
        Form1Parts { m_text1, m_pitchc, m_command1, m_command2, m_command3, m_command4, m_label1,
            m_label2, m_label3, m_label4, m_fl, m_opn, m_sva, m_att, m_abt });
    // The semitone readout, where a shift is typed, comes after the slider.
    QWidget::setTabOrder(m_pitchc, m_semitones);
    m_semitones->setToolTip(QStringLiteral(
        "Pitch in semitones: type a shift such as +3 st -12 ct, -0.35 st or +400 ct and press "
        "Enter"));
    m_services.dialog.setFilter(masterFilter);
    // The slider has the focus from the start, so that L, M and T work at once.
    m_pitchc->setFocus();
}

MainWindow::~MainWindow()
{
    stopDetection();
    endWorker();
    // The strip, a child, outlives the preview and its position.
    m_waveform->setPositionSource(nullptr);
}

void MainWindow::createControls()
{
    auto *client = new QWidget(this);
    client->setObjectName(QStringLiteral("client"));
    setCentralWidget(client);

    m_text1 = new QLineEdit(text1Placeholder, client);
    m_text1->setObjectName(QStringLiteral("Text1"));
    m_text1->installEventFilter(this);

    const auto button = [client](const char *name, const QString &text) {
        auto *command = new QPushButton(text, client);
        command->setObjectName(QLatin1String(name));
        return command;
    };
    m_command1 = button("Command1", QStringLiteral("Change"));
    m_command2 = button("Command2", QStringLiteral("STOP"));
    m_command3 = button("Command3", QStringLiteral("END"));
    m_command4 = button("Command4", QStringLiteral("SAVE"));
    m_command1->setEnabled(false);
    m_command4->setEnabled(false);
    connect(m_command1, &QPushButton::clicked, this, &MainWindow::change);
    connect(m_command2, &QPushButton::clicked, this, &MainWindow::stopSound);
    connect(m_command3, &QPushButton::clicked, this, &MainWindow::endProgram);
    connect(m_command4, &QPushButton::clicked, this, &MainWindow::save);

    const auto label = [client](const char *name, const QString &text, Qt::Alignment alignment) {
        auto *caption = new QLabel(text, client);
        caption->setObjectName(QLatin1String(name));
        caption->setAlignment(alignment | Qt::AlignTop);
        return caption;
    };
    m_label2 = label("Label2", QStringLiteral("Pitch(oct)"), Qt::AlignLeft);
    m_label1 = label("Label1", QStringLiteral("0"), Qt::AlignLeft);
    m_label3 = label("Label3", QStringLiteral("0"), Qt::AlignRight);
    m_label4 = label("Label4", QStringLiteral("%"), Qt::AlignLeft);
    // The semitone readout reads like a label and takes a typed shift.
    m_semitones = new QLineEdit(semitoneReadout(0, QLocale()), client);
    m_semitones->setObjectName(QStringLiteral("semitones"));
    m_semitones->setFrame(false);
    m_semitones->setTextMargins(0, 0, 0, 0);
    m_semitones->setContentsMargins(0, 0, 0, 0);
    m_semitones->installEventFilter(this);
    connect(m_semitones, &QLineEdit::editingFinished, this, &MainWindow::takeTypedShift);
    m_masterNote = label("masterNote", QString(), Qt::AlignLeft);
    m_tunedNote = label("tunedNote", QString(), Qt::AlignLeft);

    m_pitchc = new QScrollBar(Qt::Horizontal, client);
    m_pitchc->setObjectName(QStringLiteral("pitchc"));
    m_pitchc->setRange(engine::minimumPitch, engine::maximumPitch);
    m_pitchc->setSingleStep(1);
    m_pitchc->setPageStep(pitchPageStep);
    m_pitchc->setValue(0);
    // The value changes when a drag ends, not while the thumb moves.
    m_pitchc->setTracking(false);
    // Left and Down lower the pitch, Right and Up raise it, as the arrows do (Qt's scroll bars
    // invert the keys).
    m_pitchc->setInvertedControls(false);
    // Qt's scroll bars take no keyboard focus; this one is a control of its own, set by keys too.
    m_pitchc->setFocusPolicy(Qt::StrongFocus);
    connect(m_pitchc, &QScrollBar::valueChanged, this, &MainWindow::sliderMoved);

    m_waveform = new WaveformStrip(client);
}

void MainWindow::createMenu()
{
    m_fl = menuBar()->addMenu(QStringLiteral("&File"));
    m_fl->setObjectName(QStringLiteral("fl"));
    m_opn = m_fl->addAction(QStringLiteral("Open"));
    m_opn->setObjectName(QStringLiteral("opn"));
    connect(m_opn, &QAction::triggered, this, &MainWindow::openMaster);
    m_sva = m_fl->addAction(QStringLiteral("Save as"));
    m_sva->setObjectName(QStringLiteral("sva"));
    connect(m_sva, &QAction::triggered, this, &MainWindow::saveAs);

    // Attention and About sit on the menu bar itself and act when clicked.
    m_att = menuBar()->addAction(QStringLiteral("Attention"));
    m_att->setObjectName(QStringLiteral("att"));
    connect(m_att, &QAction::triggered, this, &MainWindow::showAttention);
    m_abt = menuBar()->addAction(QStringLiteral("About"));
    m_abt->setObjectName(QStringLiteral("abt"));
    connect(m_abt, &QAction::triggered, this, &MainWindow::showAbout);
}

void MainWindow::createTuneMenu(QMenu *play)
{
    play->addSeparator();
    m_tune = play->addAction(QStringLiteral("Tune"));
    m_tune->setObjectName(QStringLiteral("tune"));
    m_tune->setShortcut(QKeySequence(Qt::Key_T));
    m_tune->setShortcutContext(Qt::WindowShortcut);
    m_tune->setEnabled(false);
    // The shortcut works while the menu is closed, too.
    addAction(m_tune);
    connect(m_tune, &QAction::triggered, this, &MainWindow::tune);
    m_tuneTo = play->addMenu(QStringLiteral("Tune to"));
    m_tuneTo->setObjectName(QStringLiteral("tuneTo"));
    m_tuneTo->setEnabled(false);
    connect(m_tuneTo, &QMenu::aboutToShow, this, &MainWindow::markTuneTarget);
    createFineStepMenu(play);
}

void MainWindow::createFineStepMenu(QMenu *play)
{
    // Ctrl with the arrows: the slider's own arrows step by 12 cents, and L, M and T are taken.
    const auto step = [this, play](
                          const char *name, const QString &text, QKeySequence key, int cents) {
        QAction *action = play->addAction(text);
        action->setObjectName(QLatin1String(name));
        action->setShortcut(key);
        action->setShortcutContext(Qt::WindowShortcut);
        // The shortcut works while the menu is closed, too.
        addAction(action);
        connect(action, &QAction::triggered, this,
            [this, cents] { setShift(m_shift.steppedBy(cents)); });
        return action;
    };
    m_fineUp =
        step("fineUp", QStringLiteral("Up 1 cent"), QKeySequence(Qt::CTRL | Qt::Key_Right), 1);
    m_fineDown =
        step("fineDown", QStringLiteral("Down 1 cent"), QKeySequence(Qt::CTRL | Qt::Key_Left), -1);
}

void MainWindow::createRootMenu(QMenu *play)
{
    m_writeRoot = play->addAction(writeRootText);
    m_writeRoot->setObjectName(QStringLiteral("writeRoot"));
    m_writeRoot->setVisible(false);
    m_writeRoot->setEnabled(false);
    connect(m_writeRoot, &QAction::triggered, this, &MainWindow::writeDetectedRoot);
}

void MainWindow::updateRootAction()
{
    const convert::SourceFacts *facts = m_session.masterFacts();
    m_writeRoot->setVisible(facts != nullptr
        && convert::instrumentChunksFor(*facts) != convert::InstrumentChunks::None);
}

void MainWindow::writeDetectedRoot()
{
    if (!m_detected || !m_detected->pitched || !hasMaster() || isConverting())
        return;
    engine::SoundSamples stated;
    stated.root = analysis::noteNumber(m_detected->hz);
    const QString path = QFile::decodeName(m_session.masterPath().c_str());
    const QString question = writeRootQuestionText.arg(
        instrumentStatusText(stated, QLocale()).mid(QStringLiteral("root ").size()),
        QFileInfo(path).fileName());
    // Quiet by design: No leaves the master as it was.
    if (!m_services.messages.ask(this, question, programTitle))
        return;
    const auto written =
        convert::writeRootKey(m_session.masterPath(), m_session.masterPath(), *stated.root);
    if (!written) {
        showError(written.error());
        return;
    }
    // The master's file has changed: it is read again, as the master now loaded.
    fdrop(path);
}

void MainWindow::rememberTunedNote(const PitchShift &shift, int note)
{
    m_tunedRoot = std::pair { shift, note };
}

void MainWindow::placeControls()
{
    const double dpiX = logicalDpiX();
    const double dpiY = logicalDpiY();
    const std::pair<QWidget *, Placement> placements[] = {
        { m_text1, { 60, 0, 2295, 315 } },
        { m_command1, { 2520, 0, 1095, 315 } },
        { m_command2, { 3780, 0, 1095, 315 } },
        { m_label2, { 60, 360, 855, 255 } },
        // Wide enough for a fine shift's four decimals, "-1.4999".
        { m_label1, { 900, 360, 600, 255 } },
        { m_label3, { 1560, 360, 495, 195 } },
        { m_label4, { 2100, 360, 255, 195 } },
        { m_command4, { 2520, 480, 1095, 315 } },
        { m_command3, { 3780, 480, 1095, 315 } },
        { m_pitchc, { 60, 540, 2295, 195 } },
        // The readouts of the pitch by note, in a row of their own under the controls above.
        { m_semitones, { 60, 780, 855, 195 } },
        { m_masterNote, { 960, 780, 2700, 195 } },
        { m_tunedNote, { 3780, 780, 1095, 195 } },
    };
    for (const auto &[control, placement] : placements) {
        control->setGeometry(helpers::twipsToPixels(placement.x, dpiX),
            helpers::twipsToPixels(placement.y, dpiY),
            helpers::twipsToPixels(placement.width, dpiX),
            helpers::twipsToPixels(placement.height, dpiY));
    }
    // The controls keep their places; the waveform strip takes what is below them and, at first,
    // about as much height as they do. The window is never narrower than the controls.
    const int controlsWidth = helpers::twipsToPixels(clientWidth, dpiX);
    const int controlsHeight = helpers::twipsToPixels(clientHeight, dpiY);
    auto *below = new QVBoxLayout(centralWidget());
    below->setContentsMargins(0, 0, 0, 0);
    below->setSpacing(0);
    below->addSpacing(controlsHeight);
    below->addWidget(m_waveform, 1);
    centralWidget()->setMinimumWidth(controlsWidth);
    resize(controlsWidth,
        2 * controlsHeight + menuBar()->sizeHint().height() + statusBar()->sizeHint().height());
}

void MainWindow::fdrop(const QString &fname)
{
    // The worker reads the master until the Change ends.
    if (isConverting())
        return;
    if (isLoading()) {
        endWorker();
        setBusy(false);
    }
    if (QFileInfo(fname).size() >= m_backgroundLoadBytes) {
        startBackgroundLoad(fname);
        return;
    }
    if (const engine::Result<void> loaded = loadMaster(fname); !loaded)
        showError(loaded.error());
}

engine::Result<void> MainWindow::loadMaster(const QString &fname)
{
    engine::Result<ReadMaster> loaded = readWithSummary(fname, nullptr);
    if (!loaded)
        return loaded.error();
    adoptMaster(fname, std::move(loaded.value()));
    return {};
}

engine::Result<MainWindow::ReadMaster> MainWindow::readWithSummary(
    const QString &fname, engine::WorkProgress *work)
{
    if (work != nullptr)
        work->setShare(0, 90);
    engine::Result<PitchSession::LoadedMaster> loaded = PitchSession::readMaster(fname, work);
    if (!loaded)
        return loaded.error();
    if (work != nullptr)
        work->setShare(90, 100);
    const engine::SoundSamples *samples = loaded.value().samples();
    engine::Result<engine::WaveformSummary> summary = samples != nullptr
        ? engine::WaveformSummary::build(*samples, work)
        : engine::WaveformSummary::build(loaded.value().eightBit(), work);
    ReadMaster read { std::move(loaded.value()), nullptr, std::nullopt, std::nullopt };
    // The samples moved with the master: their buffers stay where they were, the object not.
    if (const engine::SoundSamples *moved = read.master.samples())
        read.largestSteps = engine::SoundPreviewStream::largestSteps(*moved);
    else
        read.largestStep = engine::PreviewStream::largestStepOf(read.master.eightBit().dbuf);
    if (summary)
        read.summary = std::make_shared<const engine::WaveformSummary>(std::move(summary.value()));
    else if (engine::isCancellation(summary.error()))
        return summary.error();
    // Quiet by design: a master without a summary loads all the same, with an empty strip.
    return read;
}

void MainWindow::startBackgroundLoad(const QString &fname)
{
    m_job = Job::Load;
    setBusy(true);
    m_work = m_makeWorkProgress();
    m_worker = std::thread([this, fname, work = m_work] {
        auto loaded =
            std::make_shared<engine::Result<ReadMaster>>(readWithSummary(fname, work.get()));
        // Dropped, unrun, when the window is destroyed first; its destructor joins the worker.
        QMetaObject::invokeMethod(
            this, [this, fname, work, loaded] { finishBackgroundLoad(fname, work, *loaded); },
            Qt::QueuedConnection);
    });
    m_progressTimer->start(m_progressDelay);
}

void MainWindow::finishBackgroundLoad(const QString &fname,
    const std::shared_ptr<engine::WorkProgress> &work, engine::Result<ReadMaster> &loaded)
{
    // A later load, or the window closing, ended this one already.
    if (work != m_work)
        return;
    m_worker.join();
    setBusy(false);
    if (!loaded) {
        // Quiet by design: a cancelled load is what the user asked for.
        if (!engine::isCancellation(loaded.error()))
            showError(loaded.error());
        return;
    }
    adoptMaster(fname, std::move(loaded.value()));
}

void MainWindow::adoptMaster(const QString &fname, ReadMaster loaded)
{
    m_livePreview->masterAboutToChange();
    // The strip lets go of the summary of the master that goes before its samples go.
    m_waveform->setSound(nullptr, {});
    const engine::SoundSamples *samples = loaded.master.samples();
    std::vector<engine::SoundLoop> loops =
        samples ? samples->loops : std::vector<engine::SoundLoop>();
    m_session.adopt(std::move(loaded.master));
    m_waveform->setSound(std::move(loaded.summary), std::move(loops));
    if (const engine::SoundSamples *sound = m_session.soundSamples())
        m_livePreview->masterChanged(sound, m_session.masterSampleRate(), loaded.largestSteps);
    else
        m_livePreview->masterChanged(
            hasMaster() ? &master() : nullptr, m_session.masterSampleRate(), loaded.largestStep);
    m_text1->setText(QFileInfo(fname).fileName());
    m_tunedRoot.reset();
    updateRootAction();
    m_command1->setEnabled(true);
    m_command4->setEnabled(true);
    updateStatus();
    detectPitch(fname);
    // Whatever brought the master in, the shortcuts work at once.
    m_pitchc->setFocus();
}

void MainWindow::detectPitch(const QString &fname)
{
    stopDetection();
    m_detected.reset();
    m_masterNote->setText(detectingText);
    m_tunedNote->clear();
    m_tune->setEnabled(false);
    m_tuneTo->clear();
    m_tuneTo->setEnabled(false);
    m_writeRoot->setEnabled(false);
    const unsigned run = ++m_detectionRun;
    m_detection = std::jthread([this, run, path = QFile::encodeName(fname).toStdString()](
                                   std::stop_token stop) {
        const auto found = analysis::detectFilePitch(path, stop);
        if (stop.stop_requested())
            return;
        // A master the detector cannot read has no pitch to tell.
        const analysis::PitchEstimate estimate = found ? found.value() : analysis::PitchEstimate {};
        QMetaObject::invokeMethod(
            this,
            [this, run, estimate] {
                if (run == m_detectionRun)
                    showDetection(estimate);
            },
            Qt::QueuedConnection);
    });
}

void MainWindow::stopDetection()
{
    if (m_detection.joinable()) {
        m_detection.request_stop();
        m_detection.join();
    }
}

void MainWindow::showDetection(const analysis::PitchEstimate &estimate)
{
    m_detected = estimate;
    m_masterNote->setText(masterNoteReadout(estimate));
    const bool pitched = estimate.pitched;
    m_tune->setEnabled(pitched);
    m_tuneTo->setEnabled(pitched);
    m_writeRoot->setEnabled(pitched);
    if (pitched)
        fillTuneTo(estimate.hz);
    updateTunedNote();
    emit pitchDetected();
}

void MainWindow::fillTuneTo(double hz)
{
    // Every note within one and a half octaves of the master, lowest first, in a submenu per
    // octave: 37 notes in one column would not fit a screen 800 pixels high.
    const double from = analysis::noteNumber(hz);
    const int own = static_cast<int>(std::lround(from));
    QMenu *octaveMenu = nullptr;
    int octave = 0;
    for (int note = int(std::ceil(from - 18.0)); note <= int(std::floor(from + 18.0)); ++note) {
        const int noteOctave = note / 12 - 1;
        if (octaveMenu == nullptr || noteOctave != octave) {
            octave = noteOctave;
            octaveMenu = m_tuneTo->addMenu(tuneToOctaveText(octave));
            octaveMenu->setObjectName(QStringLiteral("tuneToOctave%1").arg(octave));
        }
        const QString name = QString::fromStdString(analysis::noteName(note));
        QAction *item = octaveMenu->addAction(name + (note == own ? tuneToMasterMark : QString()));
        item->setObjectName(QStringLiteral("tuneTo") + name);
        item->setData(note);
        item->setCheckable(true);
        const PitchShift shift = shiftForNote(hz, note);
        connect(item, &QAction::triggered, this, [this, shift, note] {
            rememberTunedNote(shift, note);
            setShift(shift);
        });
    }
}

void MainWindow::markTuneTarget()
{
    if (!m_detected || !m_detected->pitched)
        return;
    const int target =
        analysis::nearestNote(m_detected->hz * std::exp2(m_shift.cents() / 1200.0)).note;
    for (QAction *octave : m_tuneTo->actions()) {
        if (QMenu *notes = octave->menu()) {
            for (QAction *item : notes->actions())
                item->setChecked(item->data().toInt() == target);
        }
    }
}

void MainWindow::tune()
{
    if (!m_detected || !m_detected->pitched)
        return;
    const PitchShift shift = nearestNoteShift(m_detected->hz, m_shift);
    rememberTunedNote(shift,
        static_cast<int>(
            std::lround(analysis::noteNumber(m_detected->hz) + shift.cents() / 100.0)));
    setShift(shift);
}

void MainWindow::setShift(const PitchShift &shift)
{
    m_shift = shift;
    // The preview takes the exact shift first, so that the slider's move keeps it.
    m_livePreview->setShift(shift.tenths());
    m_settingShift = true;
    m_pitchc->setValue(shift.pitchValue());
    m_settingShift = false;
    updateReadouts();
}

void MainWindow::sliderMoved(int v)
{
    if (!m_settingShift && m_shift.pitchValue() != v)
        m_shift = PitchShift::fromPitchValue(v);
    updateReadouts();
}

void MainWindow::takeTypedShift()
{
    const std::optional<PitchShift> typed = parseShift(m_semitones->text(), QLocale());
    if (typed)
        setShift(*typed);
    else
        updateReadouts();
}

void MainWindow::showMessage(const QString &text)
{
    m_services.messages.message(this, text, programTitle);
}

void MainWindow::showError(const engine::Error &error)
{
    showMessage(QString::fromStdString(error.message));
}

int MainWindow::pitch() const
{
    return m_pitchc->value();
}

QString MainWindow::text1() const
{
    return m_text1->text();
}

QString MainWindow::mediaFolder() const
{
    return QDir(m_applicationFolder).filePath(QStringLiteral("media"));
}

QString MainWindow::suggestedName() const
{
    return m_session.suggestedName(nameText());
}

QString MainWindow::nameText() const
{
    return hasMaster() ? text1() : QString();
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_semitones) {
        // Return in the semitone readout takes the shift typed there rather than pressing Change,
        // and gives the keys back to the slider.
        const bool key =
            event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress;
        const int code = key ? static_cast<QKeyEvent *>(event)->key() : 0;
        if (code == Qt::Key_Return || code == Qt::Key_Enter) {
            event->accept();
            if (event->type() == QEvent::KeyPress) {
                takeTypedShift();
                m_pitchc->setFocus();
            }
            return true;
        }
        return QMainWindow::eventFilter(watched, event);
    }
    if (watched != m_text1)
        return QMainWindow::eventFilter(watched, event);
    // Text1 takes a dropped file as a master, like the window, and refuses any other drop rather
    // than inserting it as text.
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
        acceptFileDrag(static_cast<QDragMoveEvent *>(event));
        return true;
    case QEvent::Drop:
        dropEvent(static_cast<QDropEvent *>(event));
        return true;
    case QEvent::MouseButtonDblClick:
        openMaster();
        return true;
    default:
        return QMainWindow::eventFilter(watched, event);
    }
}

void MainWindow::dragEnterEvent(QDragEnterEvent *event)
{
    acceptFileDrag(event);
}

void MainWindow::dragMoveEvent(QDragMoveEvent *event)
{
    acceptFileDrag(event);
}

void MainWindow::acceptFileDrag(QDragMoveEvent *event)
{
    if (isConverting() || droppedFiles(event->mimeData()).isEmpty())
        event->ignore();
    else
        event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent *event)
{
    const QStringList files = droppedFiles(event->mimeData());
    if (files.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    fdrop(files.first());
    if (files.size() > 1)
        showMessage(droppedOthersText(QFileInfo(files.first()).fileName(), int(files.size()) - 1));
}

void MainWindow::showEvent(QShowEvent *event)
{
    if (!m_centred) {
        m_centred = true;
        if (QScreen *screen = this->screen()) {
            QRect frame = frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
    }
    QMainWindow::showEvent(event);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // A Change still converting ends with the program: it stops at its next check, so the window
    // goes at once, and it leaves no work file, for no finished sound was asked for. A load still
    // reading just stops.
    if (isLoading()) {
        endWorker();
        setBusy(false);
    }
    if (isConverting()) {
        endWorker();
        setBusy(false);
        // Quiet by design: the program is ending; a work file that stays is removed at the next
        // start.
        static_cast<void>(m_session.discardWorkFile());
    }
    QMainWindow::closeEvent(event);
}

void MainWindow::updateReadouts()
{
    const QLocale locale;
    if (m_shift.isFine()) {
        m_label1->setText(fineOctaveReadout(m_shift, locale));
        m_label3->setText(fineRateReadout(m_shift, locale));
        m_semitones->setText(shiftSemitoneReadout(m_shift, locale));
    } else {
        const int v = m_shift.pitchValue();
        m_label1->setText(octaveReadout(v, locale));
        m_label3->setText(rateReadout(v, locale));
        m_semitones->setText(semitoneReadout(v, locale));
    }
    m_semitones->setCursorPosition(0);
    updateTunedNote();
}

void MainWindow::updateTunedNote()
{
    if (m_detected && m_detected->pitched)
        m_tunedNote->setText(tunedNoteReadout(m_detected->hz, m_shift));
    else
        m_tunedNote->clear();
    markTuneTarget();
}

void MainWindow::openMaster()
{
    if (isConverting())
        return;
    helpers::CommonDialog &dialog = m_services.dialog;
    dialog.setCancelError(true);
    // The save dialogs share the dialog with their own filter.
    dialog.setFilter(masterFilter);
    if (dialog.showOpen(this) == helpers::DialogResult::Cancelled) {
        // Quiet by design: a cancelled Open dialog ends the command without a trace.
        return;
    }
    fdrop(dialog.fileName());
}

void MainWindow::stopSound()
{
    cancelChange();
    m_session.stopSound();
}

void MainWindow::cancelChange()
{
    if (m_work)
        m_work->cancel();
}

void MainWindow::endProgram()
{
    close();
    QCoreApplication::quit();
}

void MainWindow::showAttention()
{
    showMessage(attentionText);
}

void MainWindow::showAbout()
{
    if (m_about) {
        m_about->raise();
        return;
    }
    m_about = startAbout(this, m_services.sound, mediaFolder());
}

void MainWindow::change()
{
    if (m_worker.joinable() || !hasMaster())
        return;
    const PitchShift shift = m_shift;
    const int v = shift.pitchValue();
    m_session.setTunedRoot(m_tunedRoot && m_tunedRoot->first == shift
            ? std::optional<double>(m_tunedRoot->second)
            : std::nullopt);
    m_session.setQuality(m_livePreview->quality());
    // Clean resampling costs about ten times the tape rule per output sample, and keeping the
    // length (through a phase vocoder, for the master's length) about two hundred times.
    const bool keepLength = helpers::keepsLength(m_session.quality());
    const double cost = keepLength                       ? 200.0
        : m_session.quality() == helpers::Quality::Clean ? 10.0
                                                         : 1.0;
    const double outputBytes = static_cast<double>(m_session.masterSampleCount())
        * (keepLength ? 1.0 : engine::singlePrecisionPitchFactor(v)) * cost;
    if (outputBytes < static_cast<double>(m_backgroundChangeBytes)) {
        reportChange(m_session.change(shift));
        return;
    }
    // A large master converts on the worker so that the window stays alive: STOP and END work, and
    // the progress dialog shows when the work takes a while. Until the worker ends nothing may
    // load a master or touch the work file, so the commands that would are disabled.
    m_session.beginChange();
    m_job = Job::Change;
    setBusy(true);
    m_work = m_makeWorkProgress();
    m_worker = std::thread([this, shift, work = m_work] {
        const engine::Result<void> converted = m_session.convert(shift, work.get());
        // Dropped, unrun, when the window is destroyed first; its destructor joins the worker.
        QMetaObject::invokeMethod(
            this,
            [this, shift, work, converted] { finishBackgroundChange(shift, work, converted); },
            Qt::QueuedConnection);
    });
    m_progressTimer->start(m_progressDelay);
}

void MainWindow::finishBackgroundChange(const PitchShift &shift,
    const std::shared_ptr<engine::WorkProgress> &work, const engine::Result<void> &converted)
{
    // Closing the window ended this Change already.
    if (work != m_work)
        return;
    m_worker.join();
    m_session.finishChange(shift, converted, work.get());
    setBusy(false);
    reportChange(converted);
}

void MainWindow::reportChange(const engine::Result<void> &converted)
{
    updateStatus();
    // Quiet by design: a cancelled Change is what the user asked for.
    if (!converted && !engine::isCancellation(converted.error()))
        showError(converted.error());
    else if (converted)
        tellWhenNoOutput();
    emit changeFinished();
}

void MainWindow::updateStatus()
{
    const convert::SourceFacts *facts = m_session.masterFacts();
    QString masterText =
        facts ? masterStatusText(*facts, m_session.resultFrames(), QLocale()) : noMasterStatusText;
    if (const engine::SoundSamples *samples = m_session.soundSamples()) {
        if (const QString instrument = instrumentStatusText(*samples, QLocale());
            !instrument.isEmpty())
            masterText += QStringLiteral(" · ") + instrument;
    }
    m_masterStatus->setText(masterText);
    const std::optional<std::int64_t> resultFrames = m_session.resultFrames();
    m_waveform->setCaption(facts && resultFrames
            ? resultCaptionText.arg(soundLength(*resultFrames, facts->sampleRate, QLocale()))
            : QString());
    m_previewStatus->setText(m_livePreview->statusText());
    if (const std::optional<PitchShift> shift = m_session.workFileShift())
        m_workFileStatus->setText(
            workFileStatusText.arg(workFileMark(*shift))
                .arg(QLatin1String(helpers::qualityName(m_session.workFileQuality()))));
    else if (!m_session.saveNotice().isEmpty())
        m_workFileStatus->setText(m_session.saveNotice());
    else
        m_workFileStatus->setText(noWorkFileStatusText);
}

void MainWindow::setBusy(bool busy)
{
    m_command1->setEnabled(!busy && hasMaster());
    m_command4->setEnabled(!busy && hasMaster());
    m_opn->setEnabled(!busy || m_job == Job::Load);
    m_sva->setEnabled(!busy);
    if (busy)
        return;
    m_work.reset();
    m_progressTimer->stop();
    m_progressRefresh->stop();
    if (m_progress != nullptr) {
        m_progress->deleteLater();
        m_progress = nullptr;
    }
}

void MainWindow::showProgress()
{
    if (!m_worker.joinable() || m_progress != nullptr || !isVisible())
        return;
    // Modeless, so that STOP and END stay within reach. Its Cancel button, Escape and its close
    // box cancel the Change or the load.
    const bool loading = m_job == Job::Load;
    m_progress =
        new QProgressDialog(loading ? loadingText : convertingText, cancelChangeText, 0, 100, this);
    m_progress->setObjectName(
        loading ? QStringLiteral("loadProgress") : QStringLiteral("changeProgress"));
    m_progress->setWindowTitle(programTitle);
    m_progress->setWindowModality(Qt::NonModal);
    m_progress->setMinimumDuration(0);
    m_progress->setAutoClose(false);
    m_progress->setAutoReset(false);
    connect(m_progress, &QProgressDialog::canceled, this, &MainWindow::cancelChange);
    updateProgress();
    m_progress->show();
    m_progressRefresh->start();
}

void MainWindow::updateProgress()
{
    if (m_progress != nullptr && m_work)
        m_progress->setValue(m_work->percent());
}

void MainWindow::tellWhenNoOutput()
{
    if (m_toldNoOutput || m_services.sound.hasOutput())
        return;
    m_toldNoOutput = true;
    // Before a Change has written the work file (the live preview found no output), there is no
    // converted sound to point to.
    if (!m_session.workFilePitch())
        showMessage(noPreviewOutputText);
    else
        showMessage(noSoundOutputText.arg(QDir::toNativeSeparators(workFile())));
}

void MainWindow::endWorker()
{
    cancelChange();
    if (m_worker.joinable())
        m_worker.join();
}

void MainWindow::save()
{
    if (m_worker.joinable())
        return;
    const engine::Result<SaveOutcome> saved = m_session.save(nameText());
    updateStatus();
    if (!saved)
        showError(saved.error());
}

void MainWindow::saveAs()
{
    if (m_worker.joinable())
        return;
    const engine::Result<SaveOutcome> saved = m_session.saveAs(nameText());
    updateStatus();
    if (!saved)
        showError(saved.error());
}

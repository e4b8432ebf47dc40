#include "main_window.h"

#include "helpers/folder_helpers.h"
#include "helpers/sound_service.h"
#include "helpers/window_services.h"
#include "splash_window.h"

#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenuBar>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QUrl>

#include <cmath>
#include <cstdlib>

namespace {

// A control's place in the client area, in twips.
struct Placement
{
    const char *name;
    int x;
    int y;
    int width;
    int height;
};

constexpr Placement placements[] = {
    { "Text1", 60, 0, 2295, 315 },
    { "Command1", 2520, 0, 1095, 315 },
    { "Command2", 3780, 0, 1095, 315 },
    { "Label2", 60, 360, 855, 255 },
    { "Label1", 900, 360, 495, 255 },
    { "Label3", 1560, 360, 495, 195 },
    { "Label4", 2100, 360, 255, 195 },
    { "Command4", 2520, 480, 1095, 315 },
    { "Command3", 3780, 480, 1095, 315 },
    { "pitchc", 60, 540, 2295, 195 },
};

// The client area's size at first show, in twips.
constexpr int clientWidth = 4965;
constexpr int clientHeight = 825;

constexpr int pitchPageStep = 10;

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

MainWindow::MainWindow(const MainWindowServices &services, const QString &applicationFolder,
    const QString &userDataFolder, QWidget *parent)
    : QMainWindow(parent)
    , m_services(services)
    , m_applicationFolder(QDir::cleanPath(applicationFolder))
{
    setObjectName(QStringLiteral("Form1"));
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
    placeControls();
    m_services.dialog.setFilter(masterFilter);

    m_workFolder = prepareWorkFolder(m_applicationFolder, userDataFolder);
}

MainWindow::~MainWindow() = default;

void MainWindow::createControls()
{
    auto *client = new QWidget(this);
    client->setObjectName(QStringLiteral("client"));
    setCentralWidget(client);

    m_text1 = new QLineEdit(QStringLiteral("Drop Master Wavfile"), client);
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
    connect(m_pitchc, &QScrollBar::valueChanged, this, &MainWindow::updateReadouts);
}

void MainWindow::createMenu()
{
    QMenu *fl = menuBar()->addMenu(QStringLiteral("File"));
    fl->setObjectName(QStringLiteral("fl"));
    QAction *opn = fl->addAction(QStringLiteral("Open"));
    opn->setObjectName(QStringLiteral("opn"));
    connect(opn, &QAction::triggered, this, &MainWindow::openMaster);
    QAction *sva = fl->addAction(QStringLiteral("Save as"));
    sva->setObjectName(QStringLiteral("sva"));
    connect(sva, &QAction::triggered, this, &MainWindow::saveAs);

    // Attention and About sit on the menu bar itself and act when clicked.
    QAction *att = menuBar()->addAction(QStringLiteral("Attention"));
    att->setObjectName(QStringLiteral("att"));
    connect(att, &QAction::triggered, this, &MainWindow::showAttention);
    QAction *abt = menuBar()->addAction(QStringLiteral("About"));
    abt->setObjectName(QStringLiteral("abt"));
    connect(abt, &QAction::triggered, this, &MainWindow::showAbout);
}

void MainWindow::placeControls()
{
    const double dpiX = logicalDpiX();
    const double dpiY = logicalDpiY();
    for (const Placement &placement : placements) {
        auto *control = centralWidget()->findChild<QWidget *>(QLatin1String(placement.name));
        Q_ASSERT(control != nullptr);
        control->setGeometry(helpers::twipsToPixels(placement.x, dpiX),
            helpers::twipsToPixels(placement.y, dpiY),
            helpers::twipsToPixels(placement.width, dpiX),
            helpers::twipsToPixels(placement.height, dpiY));
    }
    resize(helpers::twipsToPixels(clientWidth, dpiX),
        helpers::twipsToPixels(clientHeight, dpiY) + menuBar()->sizeHint().height());
}

void MainWindow::fdrop(const QString &fname)
{
    const std::string path = QFile::encodeName(fname).toStdString();
    if (const engine::Result<void> check = engine::checkMaster(path); !check) {
        showMessage(QString::fromStdString(check.error().message));
        return;
    }
    engine::Result<engine::Master> read = engine::readMaster(path);
    if (!read) {
        showMessage(QString::fromStdString(read.error().message));
        return;
    }
    m_master = std::move(read.value());
    m_hasMaster = true;
    m_text1->setText(QFileInfo(fname).fileName());
    m_command1->setEnabled(true);
    m_command4->setEnabled(true);
}

void MainWindow::showMessage(const QString &text)
{
    m_services.messages.message(this, text, programTitle);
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

QString MainWindow::workFile() const
{
    return QDir(m_workFolder).filePath(QLatin1String(engine::workFileName));
}

QString MainWindow::suggestedName() const
{
    return QString::fromStdString(engine::suggestedName(pitch(), text1().toStdString()));
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_text1)
        return QMainWindow::eventFilter(watched, event);
    // Text1 takes a dropped file as a master, like the window, and refuses any other drop rather
    // than inserting it as text.
    switch (event->type()) {
    case QEvent::DragEnter:
        dragEnterEvent(static_cast<QDragEnterEvent *>(event));
        return true;
    case QEvent::DragMove:
        dragMoveEvent(static_cast<QDragMoveEvent *>(event));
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
    if (droppedFiles(event->mimeData()).isEmpty())
        event->ignore();
    else
        event->acceptProposedAction();
}

void MainWindow::dragMoveEvent(QDragMoveEvent *event)
{
    if (droppedFiles(event->mimeData()).isEmpty())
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

void MainWindow::updateReadouts(int v)
{
    const QLocale locale;
    m_label1->setText(octaveReadout(v, locale));
    m_label3->setText(rateReadout(v, locale));
}

void MainWindow::openMaster()
{
    helpers::CommonDialog &dialog = m_services.dialog;
    dialog.setCancelError(true);
    if (dialog.showOpen(this) == helpers::DialogResult::Cancelled) {
        // Quiet by design: a cancelled Open dialog ends the command without a trace.
        return;
    }
    fdrop(dialog.fileName());
}

void MainWindow::stopSound()
{
    m_services.sound.play(helpers::stopRequestPath, helpers::soundAsync);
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
    runAbout(this, m_services.sound, mediaFolder());
}

void MainWindow::change()
{
    stopSound();
    if (const engine::Result<void> converted = engine::fconv(m_master, pitch(), m_obuf);
        !converted) {
        showMessage(QString::fromStdString(converted.error().message));
        return;
    }
    const engine::Result<void> written =
        engine::writeWorkFile(QFile::encodeName(workFile()).toStdString(), m_master.hbuf, m_obuf);
    if (!written) {
        showMessage(QString::fromStdString(written.error().message));
        return;
    }
    m_services.sound.play(workFile(), helpers::soundAsync);
}

void MainWindow::save()
{
    // A bare name: the dialog opens in the folder it showed last.
    const QString destination = chooseDestination(suggestedName());
    if (destination.isEmpty())
        return;
    if (!QFileInfo::exists(workFile())) {
        showMessage(nothingToSaveText);
        return;
    }
    stopSound();
    if (!copyWorkFileTo(destination))
        return;
    const std::string folder = engine::savedFolder(QFile::encodeName(destination).toStdString());
    helpers::shopen(this, QFile::decodeName(folder.c_str()));
}

void MainWindow::saveAs()
{
    // A full path in the work folder: the dialog opens there.
    const QString destination = chooseDestination(QDir(m_workFolder).filePath(suggestedName()));
    if (destination.isEmpty())
        return;
    stopSound();
    if (!QFileInfo::exists(workFile())) {
        showMessage(nothingToSaveText);
        return;
    }
    copyWorkFileTo(destination);
}

QString MainWindow::chooseDestination(const QString &fileName)
{
    helpers::CommonDialog &dialog = m_services.dialog;
    dialog.setCancelError(true);
    dialog.setFileName(fileName);
    if (dialog.showSave(this) == helpers::DialogResult::Cancelled) {
        // Quiet by design: a cancelled save dialog ends the command, and as nothing has been
        // touched yet the work file and the sound playing stay as they were.
        return {};
    }
    return dialog.fileName();
}

bool MainWindow::copyWorkFileTo(const QString &destination)
{
    const auto saved = engine::saveWorkFile(
        QFile::encodeName(workFile()).toStdString(), QFile::encodeName(destination).toStdString());
    if (!saved) {
        showMessage(QString::fromStdString(saved.error().message));
        return false;
    }
    return true;
}

// SPDX-License-Identifier: GPL-3.0-or-later
// The session without any window: load, Change, SAVE and Save as on real files in a temporary
// folder, with the sound, the save dialog and the desktop's folder opening recorded by fakes.

#include "app/pitch_session.h"
#include "convert/file_conversion.h"
#include "engine/tape_rule.h"
#include "fakes.h"
#include "tests/common/cancelling_progress.h"
#include "tests/common/decoded_frames.h"
#include "tests/common/tape_reference.h"
#include "tests/common/wav_builder_qt.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <sndfile.h>
#include <thread>
#include <utility>
#include <vector>

namespace {

// A save dialog with scripted answers that notes how many sound requests had been made when it
// showed, so that a test sees whether the stop came before or after it.
class SaveDialog : public FakeCommonDialog
{
public:
    QList<qsizetype> soundRequestsWhenShown;
    const FakeSoundService *sound = nullptr;

protected:
    Choice choose(
        QWidget *owner, Mode mode, const QString &fileName, const QStringList &nameFilters) override
    {
        soundRequestsWhenShown.append(sound != nullptr ? sound->requests.size() : -1);
        return FakeCommonDialog::choose(owner, mode, fileName, nameFilters);
    }
};

// 9 samples, so that every v gives a different length.
const QByteArray masterSamples("\x10\x80\xf0\x20\x90\x40\xa0\x30\x70", 9);

// The output image for v = 100: every second sample, floor(9 / 2) = 4 of them, then a 0 byte.
QByteArray octaveUpImage()
{
    QByteArray samples;
    for (int i = 0; i < 4; ++i)
        samples.append(masterSamples[2 * i]);
    return wavBytes(1, 8, samples) + QByteArray(1, '\0');
}

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray bytesOf(const std::vector<std::uint8_t> &buffer)
{
    return QByteArray(
        reinterpret_cast<const char *>(buffer.data()), static_cast<qsizetype>(buffer.size()));
}

const SoundRequest stopRequest { helpers::stopRequestPath, helpers::soundAsync };

// A sound file as libsndfile reads it: its format and its 16-bit samples.
struct Sound
{
    SF_INFO info = {};
    std::vector<short> samples;
};

Sound readSound(const QString &path)
{
    Sound sound;
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &sound.info);
    if (!file)
        return sound;
    sound.samples.resize(static_cast<std::size_t>(sound.info.frames * sound.info.channels));
    sf_readf_short(file, sound.samples.data(), sound.info.frames);
    sf_close(file);
    return sound;
}

// 16-bit stereo samples of a master, interleaved: left rises, right falls.
std::vector<short> stereoSamples(int frames)
{
    std::vector<short> samples;
    for (int i = 0; i < frames; ++i) {
        samples.push_back(static_cast<short>(i * 997 % 60000 - 30000));
        samples.push_back(static_cast<short>(20000 - i * 331 % 40000));
    }
    return samples;
}

// Writes interleaved 16-bit samples in `format` through libsndfile.
bool writeSound(const QString &path, int format, int channels, const std::vector<short> &samples)
{
    SF_INFO info = {};
    info.format = format;
    info.channels = channels;
    info.samplerate = 44100;
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file)
        return false;
    const auto count = static_cast<sf_count_t>(samples.size());
    const bool written = sf_write_short(file, samples.data(), count) == count;
    sf_close(file);
    return written;
}

// The tape rule in double on interleaved 16-bit stereo, rounded half to even.
std::vector<short> tapeRule(const std::vector<short> &s, double f)
{
    return tapeReference::rounded<short>(s, 2, f, -32768, 32767);
}

} // namespace

class PitchSessionTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void loadKeepsTheLastGoodMaster_data();
    void loadKeepsTheLastGoodMaster();
    void changeWritesPlaysAndRemembersThePitch_data();
    void changeWritesPlaysAndRemembersThePitch();
    void changeInStepsOnAnotherThreadGivesTheSameFile();
    void changeThatCannotWriteForgetsThePitch();
    void cancelledChangePlaysNothing_data();
    void cancelledChangePlaysNothing();
    void discardWorkFileRemovesItAndItsPitch();
    void suggestedNameIsThatOfTheLastChange();
    void fineShiftConvertsAsTheConvertersCents_data();
    void fineShiftConvertsAsTheConvertersCents();
    void saveCommands_data();
    void saveCommands();
    void nothingToSaveIsSaidBeforeAnyDialog_data();
    void nothingToSaveIsSaidBeforeAnyDialog();
    void cancelTouchesNothing_data();
    void cancelTouchesNothing();
    void failedSaveKeepsTheWorkFileAndItsPitch();
    void workFileNotMadeFromTheLoadedMasterIsNotOffered_data();
    void workFileNotMadeFromTheLoadedMasterIsNotOffered();
    void soundMasterConvertsAndSavesInTheNamedContainer_data();
    void soundMasterConvertsAndSavesInTheNamedContainer();
    void oggCutShortConvertsTheFramesItHolds();
    void rarerContainerIsRefusedAndTheMasterStays();
    void masterFactsAndResultFramesOfEveryKind_data();
    void masterFactsAndResultFramesOfEveryKind();
    void readMasterOnAnotherThreadReportsAndCancels_data();
    void readMasterOnAnotherThreadReportsAndCancels();

private:
    QString filePath(const QString &name) const { return QDir(m_dir->path()).filePath(name); }
    // Loads voice.wav and converts it at v.
    void loadAndChange(int v)
    {
        QVERIFY(m_session->load(m_master));
        QVERIFY(m_session->change(v));
        QVERIFY(m_session->hasWorkFile());
    }
    engine::Result<SaveOutcome> runSaveCommand(const QString &command, const QString &text)
    {
        return command == QLatin1String("SAVE") ? m_session->save(text) : m_session->saveAs(text);
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_master;
    QString m_workFolder;
    FakeSoundService m_sound;
    SaveDialog m_dialog;
    DesktopCatcher m_desktop;
    std::unique_ptr<PitchSession> m_session;
};

void PitchSessionTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QDir root(m_dir->path());
    QVERIFY(root.mkpath(QStringLiteral("work")));
    QVERIFY(root.mkpath(QStringLiteral("out")));
    m_workFolder = filePath(QStringLiteral("work"));
    m_master = filePath(QStringLiteral("voice.wav"));
    QVERIFY(writeFile(m_master, wavBytes(1, 8, masterSamples)));

    m_sound.requests.clear();
    m_sound.output = true;
    m_dialog.answers.clear();
    m_dialog.presets.clear();
    m_dialog.soundRequestsWhenShown.clear();
    m_dialog.sound = &m_sound;
    m_dialog.setFileName(QString());
    m_desktop.opened.clear();
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_desktop, "openUrl");
    m_session = std::make_unique<PitchSession>(m_sound, m_dialog, m_workFolder);
    QCOMPARE(m_session->workFile(), QDir(m_workFolder).filePath(QStringLiteral("vorpel.wav")));
}

void PitchSessionTest::cleanup()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    m_session.reset();
    m_dir.reset();
}

void PitchSessionTest::loadKeepsTheLastGoodMaster_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // What the failure names; empty when the load succeeds.
    QTest::addColumn<QString>("failure");
    QTest::newRow("8-bit mono master") << masterBytes(40, 3) << QString();
    QTest::newRow("9 channels") << wavBytes(9, 16, QByteArray(72, '\x11'))
                                << QStringLiteral("second.wav");
    QTest::newRow("text") << QByteArray("no sound here\n") << QStringLiteral("second.wav");
    QTest::newRow("missing") << QByteArray() << QStringLiteral("No such file or directory");
}

void PitchSessionTest::loadKeepsTheLastGoodMaster()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, failure);
    const QString second = filePath(QStringLiteral("second.wav"));
    if (!bytes.isEmpty())
        QVERIFY(writeFile(second, bytes));
    QVERIFY(!m_session->hasMaster());
    QVERIFY(m_session->load(m_master));

    const engine::Result<void> loaded = m_session->load(second);

    QCOMPARE(loaded.isOk(), failure.isEmpty());
    // A canonical header: hbuf is its 44 bytes, dbuf the samples and one byte past them.
    const QByteArray expected = failure.isEmpty() ? bytes : wavBytes(1, 8, masterSamples);
    QCOMPARE(bytesOf(m_session->master().hbuf), expected.left(44));
    QCOMPARE(bytesOf(m_session->master().dbuf), expected.mid(44) + '\0');
    QVERIFY(m_session->hasMaster());
    if (!failure.isEmpty()) {
        const QString message = QString::fromStdString(loaded.error().message);
        QVERIFY2(message.contains(failure), qPrintable(message));
    }
    QVERIFY(m_sound.requests.isEmpty());
}

void PitchSessionTest::changeWritesPlaysAndRemembersThePitch_data()
{
    QTest::addColumn<int>("v");
    QTest::addColumn<QByteArray>("image");
    QTest::newRow("v 0 keeps the samples") << 0 << wavBytes(1, 8, masterSamples) + '\0';
    QTest::newRow("v 100 takes every second sample") << 100 << octaveUpImage();
}

void PitchSessionTest::changeWritesPlaysAndRemembersThePitch()
{
    QFETCH(int, v);
    QFETCH(QByteArray, image);
    QVERIFY(m_session->load(m_master));
    QVERIFY(!m_session->workFilePitch());

    QVERIFY(m_session->change(v));

    QCOMPARE(readBytes(m_session->workFile()), image);
    QCOMPARE(bytesOf(m_session->obuf()), image.mid(44));
    QCOMPARE(m_session->workFilePitch(), std::optional<int>(v));
    const QList<SoundRequest> expected { stopRequest,
        { m_session->workFile(), helpers::soundAsync } };
    QCOMPARE(m_sound.requests, expected);
    QCOMPARE(QDir(m_workFolder).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("vorpel.wav") });
}

void PitchSessionTest::changeInStepsOnAnotherThreadGivesTheSameFile()
{
    QVERIFY(m_session->load(m_master));
    m_session->beginChange();
    QCOMPARE(m_sound.requests, QList<SoundRequest> { stopRequest });
    engine::Result<void> converted = engine::Error { "not run" };
    std::thread worker([&] { converted = m_session->convert(100); });
    worker.join();
    QVERIFY(converted);
    // Nothing is played, nor the pitch recorded, until the caller finishes the Change.
    QCOMPARE(m_sound.requests.size(), 1);
    QVERIFY(!m_session->workFilePitch());

    m_session->finishChange(100, converted);

    QCOMPARE(readBytes(m_session->workFile()), octaveUpImage());
    QCOMPARE(m_session->workFilePitch(), std::optional<int>(100));
    QCOMPARE(m_sound.requests.size(), 2);
    QCOMPARE(m_sound.requests[1], (SoundRequest { m_session->workFile(), helpers::soundAsync }));
}

void PitchSessionTest::changeThatCannotWriteForgetsThePitch()
{
    loadAndChange(50);
    // A file where the work folder should be: the work file cannot be written, even by root.
    QVERIFY(QDir(m_workFolder).removeRecursively());
    QVERIFY(writeFile(m_workFolder, "in the way"));

    const engine::Result<void> changed = m_session->change(60);

    QVERIFY(!changed);
    QCOMPARE(QString::fromStdString(changed.error().message),
        QStringLiteral("cannot write \"%1\": Not a directory").arg(m_session->workFile()));
    QVERIFY(!m_session->workFilePitch());
    QVERIFY(m_session->suggestedName(QStringLiteral("voice.wav")).isEmpty());
    // The first Change's stop and play, then this one's stop only.
    QCOMPARE(m_sound.requests.size(), 3);
    QCOMPARE(m_sound.requests[2], stopRequest);
}

void PitchSessionTest::cancelledChangePlaysNothing_data()
{
    QTest::addColumn<bool>("soundMaster");
    // The report of the work at which it is cancelled; 0: only once convert() has returned.
    QTest::addColumn<int>("cancelAt");
    QTest::newRow("8-bit master, cancelled while at work") << false << 1;
    QTest::newRow("sound master, cancelled while at work") << true << 1;
    QTest::newRow("8-bit master, cancelled after the work") << false << 0;
    QTest::newRow("sound master, cancelled after the work") << true << 0;
}

// A cancel during the Change keeps the work file from before and its pitch; one that comes after
// the work was done keeps the new work file. Either way nothing plays.
void PitchSessionTest::cancelledChangePlaysNothing()
{
    QFETCH(bool, soundMaster);
    QFETCH(int, cancelAt);
    loadAndChange(100);
    const QByteArray before = readBytes(m_session->workFile());
    if (soundMaster) {
        const QString path = filePath(QStringLiteral("loop.wav"));
        QVERIFY(writeFile(path, wavBytes(2, 16, QByteArray(4 * 3001, '\x21'))));
        QVERIFY(m_session->load(path));
        QVERIFY(m_session->soundMaster().has_value());
    }
    // Loading another master already forgets the pitch: that work file was not made from it.
    const std::optional<int> pitchBefore = m_session->workFilePitch();
    QCOMPARE(pitchBefore, soundMaster ? std::nullopt : std::optional<int>(100));
    m_sound.requests.clear();

    m_session->beginChange();
    CancellingProgress work(cancelAt);
    const engine::Result<void> converted = m_session->convert(-50, &work);
    if (cancelAt == 0) {
        QVERIFY(converted);
        work.cancel();
    }
    m_session->finishChange(-50, converted, &work);

    QCOMPARE(m_sound.requests, QList<SoundRequest> { stopRequest });
    QCOMPARE(QDir(m_workFolder).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("vorpel.wav") });
    if (cancelAt == 0) {
        QVERIFY(readBytes(m_session->workFile()) != before);
        QCOMPARE(m_session->workFilePitch(), std::optional<int>(-50));
        return;
    }
    QVERIFY(!converted);
    QCOMPARE(converted.error().kind, engine::ErrorKind::Cancelled);
    QCOMPARE(readBytes(m_session->workFile()), before);
    QCOMPARE(m_session->workFilePitch(), pitchBefore);
    QVERIFY(m_session->obuf().empty());
}

void PitchSessionTest::discardWorkFileRemovesItAndItsPitch()
{
    loadAndChange(50);
    QVERIFY(m_session->discardWorkFile());
    QVERIFY(!m_session->hasWorkFile());
    QVERIFY(!m_session->workFilePitch());
    // Nothing left to delete is no failure.
    QVERIFY(m_session->discardWorkFile());
}

void PitchSessionTest::suggestedNameIsThatOfTheLastChange()
{
    QVERIFY(m_session->load(m_master));
    // No Change yet: no pitch to name the file after.
    QCOMPARE(m_session->suggestedName(QStringLiteral("voice.wav")), QString());
    QVERIFY(m_session->change(50));
    QCOMPARE(m_session->suggestedName(QStringLiteral("voice.wav")), QStringLiteral("50_voice.wav"));
    QVERIFY(m_session->change(-30));
    QCOMPARE(m_session->suggestedName(QStringLiteral("take.wav")), QStringLiteral("-30_take.wav"));
}

void PitchSessionTest::fineShiftConvertsAsTheConvertersCents_data()
{
    QTest::addColumn<int>("tenths");
    QTest::addColumn<bool>("clean");
    QTest::addColumn<QString>("name");
    // A fine shift converts the 8-bit master by the tape rule in double precision with the shift in
    // cents and is named as --cents names it; a whole number of steps stays the pitch value.
    QTest::newRow("-23 cents") << -230 << false << "-23c_voice.wav";
    QTest::newRow("5.5 cents") << 55 << false << "5.5c_voice.wav";
    QTest::newRow("1234.5 cents") << 12345 << false << "1234.5c_voice.wav";
    QTest::newRow("-23 cents clean") << -230 << true << "-23c_clean_voice.wav";
    QTest::newRow("60 cents is v 5") << 600 << false << "5_voice.wav";
}

void PitchSessionTest::fineShiftConvertsAsTheConvertersCents()
{
    QFETCH(int, tenths);
    QFETCH(bool, clean);
    QFETCH(QString, name);
    QVERIFY(m_session->load(m_master));
    m_session->setQuality(clean ? helpers::Quality::Clean : helpers::Quality::Tape);
    const PitchShift shift = PitchShift::fromTenths(tenths);
    QVERIFY(m_session->change(shift));
    QCOMPARE(m_session->workFileShift(), std::optional<PitchShift>(shift));
    QCOMPARE(m_session->workFilePitch(), std::optional<int>(shift.pitchValue()));
    QCOMPARE(m_session->suggestedName(QStringLiteral("voice.wav")), name);
    const std::int64_t frames = masterSamples.size();
    const double f = shift.isFine()
        ? engine::tapeFactorForCents(shift.cents())
        : double(engine::singlePrecisionPitchFactor(shift.pitchValue()));
    QCOMPARE(m_session->resultFrames(),
        std::optional<std::int64_t>(std::int64_t(std::floor(double(frames) * f))));
    if (clean)
        return;
    // The converter's own result, as --cents (a fine shift) or --pitch writes it.
    convert::FileConversion conversion;
    conversion.byPitchValue = !shift.isFine();
    conversion.pitch = shift.pitchValue();
    conversion.tapeFactor = shift.isFine() ? engine::tapeFactorForCents(shift.cents())
                                           : engine::doublePrecisionPitchFactor(shift.pitchValue());
    const QString out = filePath(QStringLiteral("out/converted.wav"));
    QVERIFY(convert::convertFile(m_master.toStdString(), out.toStdString(), conversion));
    QCOMPARE(readBytes(m_session->workFile()), readBytes(out));
}

void PitchSessionTest::saveCommands_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("preset");
    QTest::addColumn<bool>("showsFolder");
    QTest::newRow("SAVE") << QStringLiteral("SAVE") << QStringLiteral("-30_voice.wav") << true;
    // Save as starts in the master's folder.
    QTest::newRow("Save as") << QStringLiteral("Save as") << QStringLiteral("/-30_voice.wav")
                             << false;
}

void PitchSessionTest::saveCommands()
{
    QFETCH(QString, command);
    QFETCH(QString, preset);
    QFETCH(bool, showsFolder);
    loadAndChange(-30);
    const QByteArray converted = readBytes(m_session->workFile());
    const QString destination = filePath(QStringLiteral("out/a.wav"));
    m_dialog.answers = QStringList { destination };

    const engine::Result<SaveOutcome> saved = runSaveCommand(command, QStringLiteral("voice.wav"));

    QVERIFY(saved);
    QCOMPARE(saved.value(), SaveOutcome::Saved);
    const QString expectedPreset = preset.startsWith(QLatin1Char('/'))
        ? QFileInfo(m_master).dir().filePath(preset.mid(1))
        : preset;
    QCOMPARE(m_dialog.presets, QStringList { expectedPreset });
    QVERIFY(m_dialog.cancelError());
    QCOMPARE(readBytes(destination), converted);
    QVERIFY(!m_session->hasWorkFile());
    QVERIFY(!m_session->workFilePitch());
    // The Change's stop and play came before the dialog, the save's one stop after it.
    QCOMPARE(m_dialog.soundRequestsWhenShown, QList<qsizetype> { 2 });
    QCOMPARE(m_sound.requests.size(), 3);
    QCOMPARE(m_sound.requests[2], stopRequest);
    QCOMPARE(m_desktop.opened,
        showsFolder ? QStringList { filePath(QStringLiteral("out")) } : QStringList());
}

void PitchSessionTest::nothingToSaveIsSaidBeforeAnyDialog_data()
{
    QTest::addColumn<QString>("command");
    // Whether the first save, which moves the work file away, runs before the one under test.
    QTest::addColumn<bool>("savedBefore");
    for (const QString &command : { QStringLiteral("SAVE"), QStringLiteral("Save as") }) {
        const QByteArray name = command.toLatin1();
        QTest::newRow(name + " before any Change") << command << false;
        QTest::newRow(name + " right after a save") << command << true;
    }
}

void PitchSessionTest::nothingToSaveIsSaidBeforeAnyDialog()
{
    QFETCH(QString, command);
    QFETCH(bool, savedBefore);
    QVERIFY(m_session->load(m_master));
    if (savedBefore) {
        QVERIFY(m_session->change(50));
        m_dialog.answers = QStringList { filePath(QStringLiteral("out/first.wav")) };
        QVERIFY(runSaveCommand(command, QStringLiteral("voice.wav")));
    }
    const qsizetype dialogsBefore = m_dialog.presets.size();
    const qsizetype requestsBefore = m_sound.requests.size();
    const QStringList openedBefore = m_desktop.opened;
    m_dialog.answers = QStringList { filePath(QStringLiteral("out/second.wav")) };

    const engine::Result<SaveOutcome> saved = runSaveCommand(command, QStringLiteral("voice.wav"));

    QVERIFY(!saved);
    QCOMPARE(QString::fromStdString(saved.error().message), nothingToSaveText);
    QCOMPARE(m_dialog.presets.size(), dialogsBefore);
    QCOMPARE(m_sound.requests.size(), requestsBefore);
    QCOMPARE(m_desktop.opened, openedBefore);
    QVERIFY(!QFileInfo::exists(filePath(QStringLiteral("out/second.wav"))));
}

void PitchSessionTest::cancelTouchesNothing_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("SAVE") << QStringLiteral("SAVE");
    QTest::newRow("Save as") << QStringLiteral("Save as");
}

void PitchSessionTest::cancelTouchesNothing()
{
    QFETCH(QString, command);
    loadAndChange(50);
    const QByteArray converted = readBytes(m_session->workFile());
    const QList<SoundRequest> requests = m_sound.requests;
    m_dialog.answers = QStringList { QString() };

    const engine::Result<SaveOutcome> saved = runSaveCommand(command, QStringLiteral("voice.wav"));

    QVERIFY(saved);
    QCOMPARE(saved.value(), SaveOutcome::Cancelled);
    QCOMPARE(m_dialog.presets.size(), 1);
    QCOMPARE(readBytes(m_session->workFile()), converted);
    QCOMPARE(m_session->workFilePitch(), std::optional<int>(50));
    QCOMPARE(m_sound.requests, requests);
    QVERIFY(m_desktop.opened.isEmpty());
    QVERIFY(QDir(filePath(QStringLiteral("out"))).isEmpty());
}

void PitchSessionTest::failedSaveKeepsTheWorkFileAndItsPitch()
{
    loadAndChange(50);
    const QByteArray converted = readBytes(m_session->workFile());
    const QString destination = filePath(QStringLiteral("out/missing/a.wav"));
    m_dialog.answers = QStringList { destination };

    const engine::Result<SaveOutcome> saved = m_session->save(QStringLiteral("voice.wav"));

    QVERIFY(!saved);
    QCOMPARE(QString::fromStdString(saved.error().message),
        QStringLiteral("cannot write \"%1\": No such file or directory").arg(destination));
    QCOMPARE(readBytes(m_session->workFile()), converted);
    QCOMPARE(m_session->workFilePitch(), std::optional<int>(50));
    QVERIFY(m_desktop.opened.isEmpty());
}

void PitchSessionTest::workFileNotMadeFromTheLoadedMasterIsNotOffered_data()
{
    QTest::addColumn<QString>("command");
    // How the work file came to be there: "earlier run" (written by another run, nothing loaded),
    // "earlier run, master loaded", or "other master" (a Change of this session from the master
    // loaded before the one now loaded).
    QTest::addColumn<QString>("origin");
    for (const QString &command : { QStringLiteral("SAVE"), QStringLiteral("Save as") }) {
        const QByteArray name = command.toLatin1();
        for (const char *origin : { "earlier run", "earlier run, master loaded", "other master" })
            QTest::newRow(name + ", " + origin) << command << QString::fromLatin1(origin);
    }
}

// The session offers only a work file that a Change of its own made from the master now loaded:
// anything else is not saved under a name the user would take for the loaded master's. Both
// commands say there is nothing to save before any dialog and touch nothing; a Change from the
// loaded master makes the work file savable again.
void PitchSessionTest::workFileNotMadeFromTheLoadedMasterIsNotOffered()
{
    QFETCH(QString, command);
    QFETCH(QString, origin);
    const QString other = filePath(QStringLiteral("other.wav"));
    QVERIFY(writeFile(other, masterBytes(40, 3)));
    if (origin == QLatin1String("other master")) {
        QVERIFY(m_session->load(other));
        QVERIFY(m_session->change(50));
        QVERIFY(m_session->load(m_master));
    } else {
        QVERIFY(writeFile(m_session->workFile(), octaveUpImage()));
        if (origin != QLatin1String("earlier run"))
            QVERIFY(m_session->load(m_master));
    }
    const QByteArray left = readBytes(m_session->workFile());
    QVERIFY(!left.isEmpty());
    const QList<SoundRequest> requests = m_sound.requests;
    m_dialog.answers = QStringList { filePath(QStringLiteral("out/a.wav")) };

    QVERIFY(!m_session->hasWorkFile());
    QVERIFY(!m_session->workFilePitch());
    const engine::Result<SaveOutcome> saved = runSaveCommand(command, QStringLiteral("voice.wav"));

    QVERIFY(!saved);
    QCOMPARE(QString::fromStdString(saved.error().message), nothingToSaveText);
    QVERIFY(m_dialog.presets.isEmpty());
    QCOMPARE(m_sound.requests, requests);
    QCOMPARE(readBytes(m_session->workFile()), left);
    QVERIFY(!QFileInfo::exists(filePath(QStringLiteral("out/a.wav"))));

    if (!m_session->hasMaster())
        QVERIFY(m_session->load(m_master));
    QVERIFY(m_session->change(100));
    QVERIFY(runSaveCommand(command, QStringLiteral("voice.wav")));
    QCOMPARE(readBytes(filePath(QStringLiteral("out/a.wav"))), octaveUpImage());
}

QTEST_GUILESS_MAIN(PitchSessionTest)
void PitchSessionTest::soundMasterConvertsAndSavesInTheNamedContainer_data()
{
    QTest::addColumn<QString>("master");
    QTest::addColumn<int>("masterFormat");
    QTest::addColumn<QString>("destination");
    // The format of the saved file; 0 when it must be the work file's bytes.
    QTest::addColumn<int>("savedFormat");
    QTest::newRow("FLAC master saved as FLAC")
        << QStringLiteral("loop.flac") << (SF_FORMAT_FLAC | SF_FORMAT_PCM_16)
        << QStringLiteral("out/a.flac") << (SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    QTest::newRow("WAV master saved as AIFF")
        << QStringLiteral("loop.wav") << (SF_FORMAT_WAV | SF_FORMAT_PCM_16)
        << QStringLiteral("out/a.AIFF") << (SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    QTest::newRow("FLAC master saved as WAV is a copy")
        << QStringLiteral("loop.flac") << (SF_FORMAT_FLAC | SF_FORMAT_PCM_16)
        << QStringLiteral("out/a.wav") << 0;
    QTest::newRow("unknown extension is a copy")
        << QStringLiteral("loop.flac") << (SF_FORMAT_FLAC | SF_FORMAT_PCM_16)
        << QStringLiteral("out/a.take1") << 0;
}

void PitchSessionTest::soundMasterConvertsAndSavesInTheNamedContainer()
{
    QFETCH(QString, master);
    QFETCH(int, masterFormat);
    QFETCH(QString, destination);
    QFETCH(int, savedFormat);
    const std::vector<short> samples = stereoSamples(3001);
    {
        SF_INFO info = {};
        info.format = masterFormat;
        info.channels = 2;
        info.samplerate = 44100;
        SNDFILE *file = sf_open(QFile::encodeName(filePath(master)).constData(), SFM_WRITE, &info);
        QVERIFY(file != nullptr);
        QCOMPARE(sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size())),
            static_cast<sf_count_t>(samples.size()));
        sf_close(file);
    }
    QVERIFY(m_session->load(m_master));

    QVERIFY(m_session->load(filePath(master)));
    QVERIFY(m_session->hasMaster());
    QVERIFY(m_session->soundMaster().has_value());
    QVERIFY(m_session->master().dbuf.empty());
    QCOMPARE(m_session->masterSampleCount(), 6002);
    QVERIFY(m_session->change(-30));

    // The work file: a 16-bit stereo WAV at the master's rate, converted by the rule, and played.
    const Sound work = readSound(m_session->workFile());
    QCOMPARE(work.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    QCOMPARE(work.info.channels, 2);
    QCOMPARE(work.info.samplerate, 44100);
    QVERIFY(work.samples == tapeRule(samples, std::exp2(0.3)));
    QCOMPARE(m_sound.requests.size(), 2);
    QCOMPARE(
        m_sound.requests.last(), (SoundRequest { m_session->workFile(), helpers::soundAsync }));
    QCOMPARE(m_session->suggestedName(master), QStringLiteral("-30_") + master);

    const QByteArray workBytes = readBytes(m_session->workFile());
    m_dialog.answers = { filePath(destination) };
    const engine::Result<SaveOutcome> saved = m_session->saveAs(master);
    QVERIFY2(saved, saved ? "" : saved.error().message.c_str());
    QVERIFY(!m_session->hasWorkFile());
    if (savedFormat == 0) {
        QCOMPARE(readBytes(filePath(destination)), workBytes);
    } else {
        const Sound out = readSound(filePath(destination));
        QCOMPARE(out.info.format, savedFormat);
        QCOMPARE(out.info.channels, 2);
        QCOMPARE(out.info.samplerate, 44100);
        QVERIFY(out.samples == work.samples);
    }
    // Nothing but the result in the destination folder: no temporary file is left.
    QCOMPARE(QDir(filePath(QStringLiteral("out"))).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

void PitchSessionTest::oggCutShortConvertsTheFramesItHolds()
{
    // An Ogg Vorbis master cut in half, as a download that stopped: libsndfile does not know its
    // length.
    const QString master = filePath(QStringLiteral("cut.ogg"));
    QVERIFY(writeSound(master, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, stereoSamples(88200)));
    QVERIFY(QFile::resize(master, QFileInfo(master).size() / 2));
    const sf_count_t held = decodedFrames::count(QFile::encodeName(master).toStdString());
    QVERIFY(held > 0 && held < 88200);

    QVERIFY(m_session->load(master));
    QCOMPARE(m_session->masterSampleCount(), held * 2);
    QVERIFY(m_session->change(50));
    const Sound work = readSound(m_session->workFile());
    QCOMPARE(work.info.channels, 2);
    QCOMPARE(work.info.frames,
        static_cast<sf_count_t>(std::floor(static_cast<double>(held) * std::exp2(-0.5))));
}

void PitchSessionTest::rarerContainerIsRefusedAndTheMasterStays()
{
    const QString dump = filePath(QStringLiteral("dump.sds"));
    QVERIFY(writeSound(dump, SF_FORMAT_SDS | SF_FORMAT_PCM_16, 1, std::vector<short>(500, 1000)));
    QVERIFY(m_session->load(m_master));

    const engine::Result<void> loaded = m_session->load(dump);
    QVERIFY(!loaded);
    QCOMPARE(QString::fromStdString(loaded.error().message),
        QStringLiteral("cannot read \"%1\": Tonvare does not read SDS (Midi Sample Dump Standard) "
                       "files, only WAV, AIFF, FLAC, Ogg, W64, RF64, CAF, AU and MP3")
            .arg(dump));
    QVERIFY(!m_session->soundMaster().has_value());
    QCOMPARE(bytesOf(m_session->master().hbuf), wavBytes(1, 8, masterSamples).left(44));
}

void PitchSessionTest::masterFactsAndResultFramesOfEveryKind_data()
{
    QTest::addColumn<QString>("name");
    // libsndfile's format; 0 for the 8-bit mono WAV of a byte table.
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("channels");
    QTest::addColumn<QString>("container");
    QTest::addColumn<QString>("sampleFormat");
    QTest::newRow("8-bit mono WAV") << QStringLiteral("eight.wav") << 0 << 1
                                    << QStringLiteral("WAV") << QStringLiteral("8-bit");
    QTest::newRow("16-bit stereo FLAC")
        << QStringLiteral("s.flac") << (SF_FORMAT_FLAC | SF_FORMAT_PCM_16) << 2
        << QStringLiteral("FLAC") << QStringLiteral("16-bit");
    QTest::newRow("24-bit mono AIFF")
        << QStringLiteral("m.aiff") << (SF_FORMAT_AIFF | SF_FORMAT_PCM_24) << 1
        << QStringLiteral("AIFF") << QStringLiteral("24-bit");
    QTest::newRow("32-bit float stereo WAV")
        << QStringLiteral("f.wav") << (SF_FORMAT_WAV | SF_FORMAT_FLOAT) << 2
        << QStringLiteral("WAV") << QStringLiteral("32-bit float");
}

void PitchSessionTest::masterFactsAndResultFramesOfEveryKind()
{
    QFETCH(QString, name);
    QFETCH(int, format);
    QFETCH(int, channels);
    QFETCH(QString, container);
    QFETCH(QString, sampleFormat);
    // An odd count of frames, so that v = 100 gives floor(frames / 2) and not a half.
    const int frames = 3001;
    const QString path = filePath(name);
    const int rate = format == 0 ? 11025 : 44100;
    if (format == 0) {
        QVERIFY(writeFile(path, masterBytes(frames, 7)));
    } else {
        std::vector<short> samples = stereoSamples(frames);
        if (channels == 1)
            samples.resize(std::size_t(frames));
        QVERIFY(writeSound(path, format, channels, samples));
    }
    QVERIFY(m_session->masterFacts() == nullptr);
    QCOMPARE(m_session->masterSampleRate(), 0);

    QVERIFY(m_session->load(path));

    const convert::SourceFacts *facts = m_session->masterFacts();
    QVERIFY(facts != nullptr);
    QCOMPARE(QString::fromStdString(facts->container), container);
    QCOMPARE(QString::fromStdString(facts->sampleFormat), sampleFormat);
    QCOMPARE(facts->channels, channels);
    QCOMPARE(facts->sampleRate, rate);
    QCOMPARE(facts->frames, std::int64_t(frames));
    QCOMPARE(m_session->masterSampleRate(), rate);
    QVERIFY(!m_session->resultFrames().has_value());
    // Any master but an 8-bit mono one is held in memory at its own width.
    const engine::SoundSamples *samples = m_session->soundSamples();
    QCOMPARE(samples != nullptr, format != 0);
    if (samples != nullptr) {
        QCOMPARE(samples->channels, channels);
        QCOMPARE(samples->frames, std::int64_t(frames));
        QCOMPARE(samples->sampleRate, rate);
    }

    QVERIFY(m_session->change(100));
    QCOMPARE(m_session->resultFrames(), std::optional<std::int64_t>(frames / 2));
    // Another master: the work file is no longer offered, and so its length is not told.
    QVERIFY(m_session->load(m_master));
    QVERIFY(!m_session->resultFrames().has_value());
    QCOMPARE(m_session->masterFacts()->frames, std::int64_t(masterSamples.size()));
}

void PitchSessionTest::readMasterOnAnotherThreadReportsAndCancels_data()
{
    // The report at which the read is cancelled; 0 lets it finish.
    QTest::addColumn<int>("cancelAt");
    QTest::newRow("read whole") << 0;
    QTest::newRow("cancelled at the first block") << 1;
}

void PitchSessionTest::readMasterOnAnotherThreadReportsAndCancels()
{
    QFETCH(int, cancelAt);
    // 9 MiB of samples: more than two of the blocks the reader reports after.
    const QByteArray samples(9 << 20, '\x5a');
    const QString big = filePath(QStringLiteral("big.wav"));
    QVERIFY(writeFile(big, wavBytes(1, 8, samples)));
    QVERIFY(m_session->load(m_master));

    CancellingProgress work(cancelAt);
    std::optional<engine::Result<PitchSession::LoadedMaster>> read;
    std::thread reader([&] { read.emplace(PitchSession::readMaster(big, &work)); });
    reader.join();

    QVERIFY(read.has_value());
    // Reading alone leaves the session's master as it was.
    QCOMPARE(bytesOf(m_session->master().hbuf), wavBytes(1, 8, masterSamples).left(44));
    if (cancelAt != 0) {
        QVERIFY(!read->isOk());
        QVERIFY(engine::isCancellation(read->error()));
        QCOMPARE(int(work.reports.size()), cancelAt);
        return;
    }
    QVERIFY(read->isOk());
    QVERIFY(work.reports.size() >= 3);
    QCOMPARE(work.reports.back(),
        (std::pair<std::int64_t, std::int64_t>(samples.size(), samples.size())));
    QCOMPARE(work.percents.back(), 100);
    QVERIFY(std::is_sorted(work.percents.begin(), work.percents.end()));

    m_session->adopt(std::move(read->value()));
    QCOMPARE(m_session->masterFacts()->frames, std::int64_t(samples.size()));
    QCOMPARE(bytesOf(m_session->master().dbuf), samples + '\0');
}

#include "pitch_session_test.moc"

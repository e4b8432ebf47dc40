// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's Change, SAVE and Save as, with the engine and the files on a real disk and the
// sound, the save dialog, the message box and the desktop's folder opening recorded by fakes.

#include "app/main_window.h"
#include "fakes.h"
#include "tests/common/wav_builder_qt.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <sndfile.h>

namespace {

// A save dialog whose answers are scripted, which also notes whether each showing was a save
// dialog and how many sound requests had been made when it showed.
class SaveDialog : public FakeCommonDialog
{
public:
    QList<bool> saveDialogs;
    // The window each dialog showed over.
    QList<QWidget *> owners;
    QList<qsizetype> soundRequestsWhenShown;
    std::function<qsizetype()> countSoundRequests;

protected:
    Choice choose(
        QWidget *owner, Mode mode, const QString &fileName, const QStringList &nameFilters) override
    {
        saveDialogs.append(mode == Mode::Save);
        owners.append(owner);
        soundRequestsWhenShown.append(countSoundRequests ? countSoundRequests() : -1);
        return FakeCommonDialog::choose(owner, mode, fileName, nameFilters);
    }
};

// The master the tests convert: 9 samples, so that every value of v gives a different length.
const QByteArray masterSamples("\x10\x80\xf0\x20\x90\x40\xa0\x30\x70", 9);

// The output image of the master for v = 0: the samples unchanged, the header's sizes those of the
// master, then the one trailing 0 byte.
QByteArray identityImage()
{
    return wavBytes(1, 8, masterSamples) + QByteArray(1, '\0');
}

// For v = 100: every second sample, n = floor(9 / 2) = 4 of them, then the trailing 0.
QByteArray octaveUpImage()
{
    QByteArray samples;
    for (int i = 0; i < 4; ++i)
        samples.append(masterSamples[2 * i]);
    return wavBytes(1, 8, samples) + QByteArray(1, '\0');
}

// For v = -100: the samples and the means of neighbours, ties to even, n = 2 * 9 = 18.
QByteArray octaveDownImage()
{
    QByteArray samples;
    for (int i = 0; i < 18; ++i) {
        const auto s0 = static_cast<std::uint8_t>(masterSamples[i / 2]);
        const auto s1 = static_cast<std::uint8_t>(
            i / 2 + 1 < masterSamples.size() ? masterSamples[i / 2 + 1] : 0);
        const int sum = s0 + s1;
        // Halves round to the even neighbour.
        const int mean = sum / 2 + ((sum % 2 == 1 && (sum / 2) % 2 == 1) ? 1 : 0);
        samples.append(static_cast<char>(i % 2 == 0 ? s0 : mean));
    }
    return wavBytes(1, 8, samples) + QByteArray(1, '\0');
}

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const SoundRequest stopRequest { helpers::stopRequestPath, helpers::soundAsync };

} // namespace

class WorkFileCommandsTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void changeWritesTheOutputImageAndPlaysIt_data();
    void changeWritesTheOutputImageAndPlaysIt();
    void changeTwiceWritesTheSameFile();
    void changeThatCannotWriteSaysWhyAndLeavesNoWorkFile();
    void saveCopiesDeletesAndShowsTheFolder();
    void saveDialogListsTheContainersAndTheFilterNamesTheExtension_data();
    void saveDialogListsTheContainersAndTheFilterNamesTheExtension();
    void suggestedName_data();
    void suggestedName();
    void saveAsStartsInTheMastersFolderAndShowsNoFolder();
    void cancelLeavesEverythingAsItWas_data();
    void cancelLeavesEverythingAsItWas();
    void secondSaveSaysThereIsNothingToSave_data();
    void secondSaveSaysThereIsNothingToSave();
    void saveAsOntoTheWorkFileKeepsIt();
    void failedSaveSaysWhyAndLosesNothing_data();
    void failedSaveSaysWhyAndLosesNothing();
    void saveReplacesAnExistingFile();
    void pitchSliderTakesTheKeyboard();
    void suggestedNameIsThatOfTheSoundInTheWorkFile();
    void workFileNotMadeFromTheLoadedMasterIsNotOffered();
    void noSoundOutputIsToldOnce();
    void largeChangeKeepsTheWindowAlive();
    void cancelStopsAChangeOnTheWorker_data();
    void cancelStopsAChangeOnTheWorker();
    void progressShowsThePercentage();
    void endDuringAChangeLeavesNoWorkFile();
    void cleanResamplingFollowsThePlayMenu();
    void cleanResamplingOfASoundMaster();
    void keepLengthFollowsThePlayMenu_data();
    void keepLengthFollowsThePlayMenu();

private:
    QPushButton *button(const char *name) const
    {
        return m_window->findChild<QPushButton *>(QLatin1String(name));
    }
    void setPitch(int v)
    {
        m_window->findChild<QScrollBar *>(QStringLiteral("pitchc"))->setValue(v);
    }
    void clickChange() { QTest::mouseClick(button("Command1"), Qt::LeftButton); }
    void clickSave() { QTest::mouseClick(button("Command4"), Qt::LeftButton); }
    void chooseSaveAs() { m_window->findChild<QAction *>(QStringLiteral("sva"))->trigger(); }
    // Runs SAVE or Save as, by name.
    void runSaveCommand(const QString &command)
    {
        if (command == QLatin1String("SAVE"))
            clickSave();
        else
            chooseSaveAs();
    }
    // Loads the master and converts it at v, leaving the work file in place.
    void loadAndChange(int v)
    {
        m_window->fdrop(m_master);
        QVERIFY(m_window->hasMaster());
        setPitch(v);
        clickChange();
        QVERIFY(QFileInfo::exists(m_window->workFile()));
    }

    // Writes a master of `count` samples in the temporary folder and loads it.
    void loadLargeMaster(int count)
    {
        QByteArray samples(count, Qt::Uninitialized);
        for (int i = 0; i < count; ++i)
            samples[i] = static_cast<char>((i * 37 + i / 1000) & 0xff);
        const QString path = QDir(m_dir->path()).filePath(QStringLiteral("masters/large.wav"));
        QVERIFY(writeFile(path, wavBytes(1, 8, samples)));
        m_window->fdrop(path);
        // A master this large is read on the worker.
        QTRY_VERIFY(!m_window->isLoading());
        QCOMPARE(m_window->text1(), QStringLiteral("large.wav"));
    }
    // The output image the engine makes of the large master at v, converted here on its own.
    QByteArray largeImage(int v)
    {
        const QString path = QDir(m_dir->path()).filePath(QStringLiteral("masters/large.wav"));
        engine::Result<engine::Master> master =
            engine::readMaster(QFile::encodeName(path).toStdString());
        std::vector<std::uint8_t> obuf;
        if (!master || !engine::fconv(master.value(), v, obuf))
            return {};
        const auto &hbuf = master.value().hbuf;
        QByteArray image(reinterpret_cast<const char *>(hbuf.data()), qsizetype(hbuf.size()));
        image.append(reinterpret_cast<const char *>(obuf.data()), qsizetype(obuf.size()));
        return image;
    }

    QAction *cleanResampling() const
    {
        return m_window->findChild<QAction *>(QStringLiteral("cleanResampling"));
    }
    QString statusLine() const
    {
        return m_window->findChild<QLabel *>(QStringLiteral("workFileStatus"))->text();
    }
    // Converts the small master at 100 into the work file, then loads the large one and starts a
    // Change of it at -50 on the worker, held at its first progress report, with the progress
    // dialog up. Gives the work file's bytes from before and the held progress.
    std::shared_ptr<HeldProgress> startHeldChange(QByteArray &before)
    {
        auto held = std::make_shared<HeldProgress>();
        m_window->show();
        if (!QTest::qWaitForWindowExposed(m_window.get()))
            return nullptr;
        loadAndChange(100);
        before = readBytes(m_window->workFile());
        loadLargeMaster(100'000);
        m_window->setBackgroundChangeBytes(0);
        m_window->setProgressDelay(0);
        m_window->setWorkProgressMaker([held] { return held; });
        m_sound.requests.clear();
        setPitch(-50);
        clickChange();
        if (!m_window->isConverting())
            return nullptr;
        if (!QTest::qWaitFor([&] { return held->isHeld() && progressDialog() != nullptr; }))
            return nullptr;
        return held;
    }
    QProgressDialog *progressDialog() const
    {
        auto *progress = m_window->findChild<QProgressDialog *>(QStringLiteral("changeProgress"));
        return progress != nullptr && progress->isVisible() ? progress : nullptr;
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_master;
    QString m_out;
    FakeSoundService m_sound;
    FakeMessageBox m_messages;
    SaveDialog m_dialog;
    DesktopCatcher m_desktop;
    std::unique_ptr<MainWindow> m_window;
};

void WorkFileCommandsTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QDir root(m_dir->path());
    QVERIFY(root.mkpath(QStringLiteral("app")));
    QVERIFY(root.mkpath(QStringLiteral("masters")));
    QVERIFY(root.mkpath(QStringLiteral("out folder")));
    m_master = root.filePath(QStringLiteral("masters/voice.wav"));
    m_out = root.filePath(QStringLiteral("out folder"));
    QVERIFY(writeFile(m_master, wavBytes(1, 8, masterSamples)));

    m_sound.requests.clear();
    m_sound.output = true;
    m_messages.messages.clear();
    m_dialog.answers.clear();
    m_dialog.presets.clear();
    m_dialog.saveDialogs.clear();
    m_dialog.owners.clear();
    m_dialog.soundRequestsWhenShown.clear();
    m_dialog.countSoundRequests = [this] { return m_sound.requests.size(); };
    m_desktop.opened.clear();
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_desktop, "openUrl");

    m_window = std::make_unique<MainWindow>(MainWindowServices { m_sound, m_dialog, m_messages },
        root.filePath(QStringLiteral("app")) + QLatin1Char('/'),
        root.filePath(QStringLiteral("data")));
    QCOMPARE(m_window->workFile(), root.filePath(QStringLiteral("app/Wav_tmp/vorpel.wav")));
}

void WorkFileCommandsTest::cleanup()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    m_window.reset();
    m_dir.reset();
}

void WorkFileCommandsTest::changeWritesTheOutputImageAndPlaysIt_data()
{
    QTest::addColumn<int>("v");
    QTest::addColumn<QByteArray>("image");
    QTest::newRow("v 0 keeps the samples") << 0 << identityImage();
    QTest::newRow("v 100 takes every second sample") << 100 << octaveUpImage();
    QTest::newRow("v -100 adds the means") << -100 << octaveDownImage();
}

void WorkFileCommandsTest::changeWritesTheOutputImageAndPlaysIt()
{
    QFETCH(int, v);
    QFETCH(QByteArray, image);

    loadAndChange(v);

    QCOMPARE(readBytes(m_window->workFile()), image);
    const QList<SoundRequest> expected { stopRequest,
        { m_window->workFile(), helpers::soundAsync } };
    QCOMPARE(m_sound.requests, expected);
    QVERIFY(m_messages.messages.isEmpty());
    QCOMPARE(QDir(m_window->workFolder()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("vorpel.wav") });
}

void WorkFileCommandsTest::changeTwiceWritesTheSameFile()
{
    loadAndChange(100);
    const QByteArray first = readBytes(m_window->workFile());
    clickChange();
    QCOMPARE(readBytes(m_window->workFile()), first);

    setPitch(0);
    clickChange();
    QCOMPARE(readBytes(m_window->workFile()), identityImage());
    QCOMPARE(m_sound.requests.size(), 6);
    QCOMPARE(m_sound.requests[4], stopRequest);
}

void WorkFileCommandsTest::changeThatCannotWriteSaysWhyAndLeavesNoWorkFile()
{
    m_window->fdrop(m_master);
    // A file where the work folder should be: the work file cannot be written, even by root.
    QVERIFY(QDir(m_window->workFolder()).removeRecursively());
    QVERIFY(writeFile(m_window->workFolder(), "in the way"));

    clickChange();

    QCOMPARE(m_messages.messages.size(), 1);
    QCOMPARE(m_messages.messages[0].caption, QStringLiteral("Tonvare"));
    QCOMPARE(m_messages.messages[0].text,
        QStringLiteral("cannot write \"%1\": Not a directory").arg(m_window->workFile()));
    QCOMPARE(m_sound.requests, QList<SoundRequest> { stopRequest });

    // Nothing that a save could take for a converted sound.
    m_dialog.answers = QStringList { QDir(m_out).filePath(QStringLiteral("a.wav")) };
    clickSave();
    QCOMPARE(m_messages.messages.size(), 2);
    QCOMPARE(m_messages.messages[1].text, nothingToSaveText);
    QVERIFY(!QFileInfo::exists(QDir(m_out).filePath(QStringLiteral("a.wav"))));
}

void WorkFileCommandsTest::saveCopiesDeletesAndShowsTheFolder()
{
    loadAndChange(-30);
    const QByteArray converted = readBytes(m_window->workFile());
    const QString destination = QDir(m_out).filePath(QStringLiteral("a.wav"));
    m_dialog.answers = QStringList { destination };

    clickSave();

    QCOMPARE(m_dialog.presets, QStringList { QStringLiteral("-30_voice.wav") });
    QCOMPARE(m_dialog.saveDialogs, QList<bool> { true });
    QCOMPARE(m_dialog.owners, QList<QWidget *> { m_window.get() });
    QVERIFY(m_dialog.cancelError());
    QCOMPARE(readBytes(destination), converted);
    QVERIFY(!QFileInfo::exists(m_window->workFile()));
    // The stop request comes after the dialog, and only one.
    QCOMPARE(m_dialog.soundRequestsWhenShown, QList<qsizetype> { 2 });
    QCOMPARE(m_sound.requests.size(), 3);
    QCOMPARE(m_sound.requests[2], stopRequest);
    QCOMPARE(m_desktop.opened, QStringList { m_out });
    QVERIFY(m_messages.messages.isEmpty());
    QCOMPARE(QDir(m_out).entryList(QDir::Files | QDir::Hidden), QStringList { "a.wav" });
}

void WorkFileCommandsTest::saveDialogListsTheContainersAndTheFilterNamesTheExtension_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("selectedFilter");
    QTest::addColumn<QString>("saved");
    // The libsndfile container of the saved file; 0 when it must be the work file's bytes.
    QTest::addColumn<int>("container");
    QTest::newRow("bare name, FLAC chosen") << "take"
                                            << "FLAC (*.flac)"
                                            << "take.flac" << int { SF_FORMAT_FLAC };
    QTest::newRow("bare name, AIFF chosen") << "take"
                                            << "AIFF (*.aiff *.aif)"
                                            << "take.aiff" << int { SF_FORMAT_AIFF };
    QTest::newRow("bare name, WAV chosen") << "take"
                                           << "WAV (*.wav)"
                                           << "take.wav" << 0;
    QTest::newRow("a name's own extension wins") << "take.flac"
                                                 << "WAV (*.wav)"
                                                 << "take.flac" << int { SF_FORMAT_FLAC };
}

void WorkFileCommandsTest::saveDialogListsTheContainersAndTheFilterNamesTheExtension()
{
    QFETCH(QString, answer);
    QFETCH(QString, selectedFilter);
    QFETCH(QString, saved);
    QFETCH(int, container);
    loadAndChange(50);
    const QByteArray converted = readBytes(m_window->workFile());
    m_dialog.answers = QStringList { QDir(m_out).filePath(answer) };
    m_dialog.filterAnswers = QStringList { selectedFilter };
    const qsizetype shownBefore = m_dialog.shownFilters.size();

    chooseSaveAs();

    QVERIFY2(m_messages.messages.isEmpty(), qPrintable(m_messages.messages.value(0).text));
    QCOMPARE(m_dialog.shownFilters.size(), shownBefore + 1);
    QCOMPARE(m_dialog.shownFilters.last(),
        QStringList({ "WAV (*.wav)", "FLAC (*.flac)", "AIFF (*.aiff *.aif)", "Ogg Vorbis (*.ogg)",
            "Opus (*.opus)", "W64 (*.w64)", "RF64 (*.rf64)", "CAF (*.caf)", "AU (*.au)",
            "MP3 (*.mp3)" }));
    QCOMPARE(QDir(m_out).entryList(QDir::Files | QDir::Hidden), QStringList { saved });
    const QString path = QDir(m_out).filePath(saved);
    if (container == 0) {
        QCOMPARE(readBytes(path), converted);
    } else {
        SF_INFO info = {};
        SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
        QVERIFY(file != nullptr);
        sf_close(file);
        QCOMPARE(info.format & SF_FORMAT_TYPEMASK, container);
    }

    // The Open dialog that follows lists sound files again.
    m_dialog.answers.clear();
    m_window->findChild<QAction *>(QStringLiteral("opn"))->trigger();
    QCOMPARE(m_dialog.shownFilters.size(), shownBefore + 2);
    QCOMPARE(m_dialog.shownFilters.last().first(),
        QStringLiteral("Sound files (*.wav *.wave *.aif *.aiff *.aifc *.flac *.ogg *.oga *.opus "
                       "*.w64 *.rf64 *.caf *.au *.snd *.mp3)"));
    QCOMPARE(m_dialog.shownFilters.last().last(), QStringLiteral("All files (*)"));
}

void WorkFileCommandsTest::suggestedName_data()
{
    QTest::addColumn<int>("v");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("suggested");
    QTest::newRow("half an octave up") << 50 << QString() << QStringLiteral("50_voice.wav");
    QTest::newRow("down has a minus") << -30 << QString() << QStringLiteral("-30_voice.wav");
    QTest::newRow("edited name box") << 10 << QStringLiteral("mix") << QStringLiteral("10_mix.wav");
    QTest::newRow("zero") << 0 << QString() << QStringLiteral("0_voice.wav");
}

void WorkFileCommandsTest::suggestedName()
{
    QFETCH(int, v);
    QFETCH(QString, text);
    QFETCH(QString, suggested);
    loadAndChange(v);
    if (!text.isEmpty()) {
        auto *text1 = m_window->findChild<QLineEdit *>(QStringLiteral("Text1"));
        text1->selectAll();
        QTest::keyClicks(text1, text);
    }

    clickSave();
    chooseSaveAs();

    QCOMPARE(m_dialog.presets,
        QStringList({ suggested, QFileInfo(m_master).dir().filePath(suggested) }));
}

void WorkFileCommandsTest::saveAsStartsInTheMastersFolderAndShowsNoFolder()
{
    loadAndChange(50);
    const QByteArray converted = readBytes(m_window->workFile());
    const QString destination = QDir(m_out).filePath(QStringLiteral("b.wav"));
    m_dialog.answers = QStringList { destination };

    chooseSaveAs();

    QCOMPARE(m_dialog.presets,
        QStringList { QFileInfo(m_master).dir().filePath(QStringLiteral("50_voice.wav")) });
    QCOMPARE(m_dialog.saveDialogs, QList<bool> { true });
    QCOMPARE(m_dialog.owners, QList<QWidget *> { m_window.get() });
    QCOMPARE(readBytes(destination), converted);
    QVERIFY(!QFileInfo::exists(m_window->workFile()));
    QCOMPARE(m_dialog.soundRequestsWhenShown, QList<qsizetype> { 2 });
    QCOMPARE(m_sound.requests.size(), 3);
    QCOMPARE(m_sound.requests[2], stopRequest);
    QVERIFY(m_desktop.opened.isEmpty());
    QVERIFY(m_messages.messages.isEmpty());
}

void WorkFileCommandsTest::cancelLeavesEverythingAsItWas_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("SAVE") << QStringLiteral("SAVE");
    QTest::newRow("Save as") << QStringLiteral("Save as");
}

void WorkFileCommandsTest::cancelLeavesEverythingAsItWas()
{
    QFETCH(QString, command);
    loadAndChange(50);
    const QByteArray converted = readBytes(m_window->workFile());
    const QList<SoundRequest> requests = m_sound.requests;
    m_dialog.answers = QStringList { QString() };

    runSaveCommand(command);

    QCOMPARE(m_dialog.presets.size(), 1);
    QCOMPARE(readBytes(m_window->workFile()), converted);
    QCOMPARE(m_sound.requests, requests);
    QVERIFY(m_messages.messages.isEmpty());
    QVERIFY(m_desktop.opened.isEmpty());
    QVERIFY(QDir(m_out).isEmpty());
}

void WorkFileCommandsTest::secondSaveSaysThereIsNothingToSave_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("SAVE") << QStringLiteral("SAVE");
    QTest::newRow("Save as") << QStringLiteral("Save as");
}

void WorkFileCommandsTest::secondSaveSaysThereIsNothingToSave()
{
    QFETCH(QString, command);
    loadAndChange(50);
    const QString first = QDir(m_out).filePath(QStringLiteral("first.wav"));
    const QString second = QDir(m_out).filePath(QStringLiteral("second.wav"));
    m_dialog.answers = QStringList { first, second };
    runSaveCommand(command);
    const QByteArray saved = readBytes(first);
    QVERIFY(!saved.isEmpty());
    const qsizetype requestsBefore = m_sound.requests.size();
    const qsizetype openedBefore = m_desktop.opened.size();

    runSaveCommand(command);

    // Said before any dialog, and the sound is left alone.
    QCOMPARE(m_dialog.presets.size(), 1);
    QCOMPARE(m_messages.messages.size(), 1);
    QCOMPARE(m_messages.messages[0].text, nothingToSaveText);
    QCOMPARE(m_messages.messages[0].caption, QStringLiteral("Tonvare"));
    QVERIFY(!QFileInfo::exists(second));
    QCOMPARE(readBytes(first), saved);
    QCOMPARE(m_sound.requests.size(), requestsBefore);
    QCOMPARE(m_desktop.opened.size(), openedBefore);
}

void WorkFileCommandsTest::saveAsOntoTheWorkFileKeepsIt()
{
    loadAndChange(50);
    const QByteArray converted = readBytes(m_window->workFile());
    m_dialog.answers = QStringList { m_window->workFile() };

    chooseSaveAs();

    QCOMPARE(readBytes(m_window->workFile()), converted);
    QVERIFY(m_messages.messages.isEmpty());
    QCOMPARE(QDir(m_window->workFolder()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("vorpel.wav") });
}

void WorkFileCommandsTest::failedSaveSaysWhyAndLosesNothing_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QString>("reason");
    // Failures root meets too, as the tests may run as root: permission bits would not stop it.
    QTest::newRow("SAVE into a missing folder")
        << QStringLiteral("SAVE") << QStringLiteral("missing/a.wav")
        << QStringLiteral("No such file or directory");
    QTest::newRow("Save as into a missing folder")
        << QStringLiteral("Save as") << QStringLiteral("missing/a.wav")
        << QStringLiteral("No such file or directory");
    QTest::newRow("SAVE onto a folder")
        << QStringLiteral("SAVE") << QStringLiteral("a folder") << QStringLiteral("Is a directory");
}

void WorkFileCommandsTest::failedSaveSaysWhyAndLosesNothing()
{
    QFETCH(QString, command);
    QFETCH(QString, destination);
    QFETCH(QString, reason);
    QVERIFY(QDir(m_out).mkdir(QStringLiteral("a folder")));
    const QString path = QDir(m_out).filePath(destination);
    loadAndChange(50);
    const QByteArray converted = readBytes(m_window->workFile());
    m_dialog.answers = QStringList { path };

    runSaveCommand(command);

    QCOMPARE(m_messages.messages.size(), 1);
    QCOMPARE(
        m_messages.messages[0].text, QStringLiteral("cannot write \"%1\": %2").arg(path, reason));
    QCOMPARE(m_messages.messages[0].caption, QStringLiteral("Tonvare"));
    QCOMPARE(readBytes(m_window->workFile()), converted);
    QVERIFY(m_desktop.opened.isEmpty());
    QCOMPARE(QDir(m_out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList { QStringLiteral("a folder") });
}

void WorkFileCommandsTest::saveReplacesAnExistingFile()
{
    const QString destination = QDir(m_out).filePath(QStringLiteral("old.wav"));
    QVERIFY(writeFile(destination, QByteArray(5000, '\x42')));
    loadAndChange(100);
    m_dialog.answers = QStringList { destination };

    clickSave();

    QCOMPARE(readBytes(destination), octaveUpImage());
    QVERIFY(m_messages.messages.isEmpty());
}

// Not a work-file command, but what a person sets before Change: a click on the slider gives it
// the keys, which Qt's scroll bars refuse by default.
void WorkFileCommandsTest::pitchSliderTakesTheKeyboard()
{
    m_window->show();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    auto *pitchc = m_window->findChild<QScrollBar *>(QStringLiteral("pitchc"));
    // At v = 0 the thumb is in the middle, where a click moves nothing.
    QTest::mouseClick(pitchc, Qt::LeftButton, {}, pitchc->rect().center());
    QCOMPARE(m_window->pitch(), 0);
    QTRY_COMPARE(QApplication::focusWidget(), pitchc);

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
    QCOMPARE(m_window->pitch(), 1);
}

// The name is that of the sound the save writes: the v of the last Change, whatever the slider
// shows now.
void WorkFileCommandsTest::suggestedNameIsThatOfTheSoundInTheWorkFile()
{
    loadAndChange(50);
    setPitch(-30);

    clickSave();
    chooseSaveAs();

    QCOMPARE(m_dialog.presets,
        QStringList({ QStringLiteral("50_voice.wav"),
            QFileInfo(m_master).dir().filePath(QStringLiteral("50_voice.wav")) }));
}

// A work file that this window's Changes did not make from the master now loaded is never saved:
// one left by an earlier run (with nothing loaded, then with a master), nor one made from the
// master loaded before. Each command says there is nothing to save and shows no dialog.
void WorkFileCommandsTest::workFileNotMadeFromTheLoadedMasterIsNotOffered()
{
    QVERIFY(writeFile(m_window->workFile(), identityImage()));
    m_dialog.answers = QStringList { QDir(m_out).filePath(QStringLiteral("left.wav")) };
    setPitch(20);

    // Nothing loaded: only Save as can run.
    chooseSaveAs();
    m_window->fdrop(m_master);
    clickSave();
    chooseSaveAs();
    QCOMPARE(readBytes(m_window->workFile()), identityImage());

    const QString other = QDir(m_dir->path()).filePath(QStringLiteral("masters/other.wav"));
    QVERIFY(writeFile(other, wavBytes(1, 8, QByteArray(5, '\x40'))));
    setPitch(0);
    clickChange();
    m_window->fdrop(other);
    QCOMPARE(m_window->text1(), QStringLiteral("other.wav"));
    clickSave();
    chooseSaveAs();

    QVERIFY(m_dialog.presets.isEmpty());
    QCOMPARE(m_messages.messages.size(), 5);
    for (const ShownMessage &message : m_messages.messages)
        QCOMPARE(message.text, nothingToSaveText);
    QVERIFY(QDir(m_out).isEmpty());
}

void WorkFileCommandsTest::noSoundOutputIsToldOnce()
{
    m_sound.output = false;
    loadAndChange(50);
    QCOMPARE(m_messages.messages.size(), 1);
    QCOMPARE(m_messages.messages[0].caption, QStringLiteral("Tonvare"));
    QCOMPARE(m_messages.messages[0].text, noSoundOutputText.arg(m_window->workFile()));
    QVERIFY(m_messages.messages[0].text.contains(m_window->workFile()));

    clickChange();
    QCOMPARE(m_messages.messages.size(), 1);
    // The play request was made all the same.
    QCOMPARE(m_sound.requests.last(), (SoundRequest { m_window->workFile(), helpers::soundAsync }));
}

// A Change on a large master converts on the worker: the window's events go on (a timer fires,
// the slider moves and its readout follows), the commands that use the master wait, a progress
// dialog shows, and the work file holds the same bytes as a conversion of its own.
void WorkFileCommandsTest::largeChangeKeepsTheWindowAlive()
{
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    loadLargeMaster(40'000'000);
    setPitch(-20);
    m_window->setProgressDelay(0);
    QSignalSpy finished(m_window.get(), &MainWindow::changeFinished);
    bool clicked = false;
    int ticksWhileConverting = 0;
    bool progressShown = false;
    QTimer ticker;
    // Counts the ticks between the click and the end of the Change: none when the click itself
    // ran the whole Change.
    connect(&ticker, &QTimer::timeout, this, [&] {
        if (!clicked || !finished.isEmpty())
            return;
        ++ticksWhileConverting;
        progressShown = progressShown || progressDialog() != nullptr;
    });
    ticker.start(5);

    clicked = true;
    clickChange();

    QVERIFY(m_window->isConverting());
    QCOMPARE(m_sound.requests, QList<SoundRequest> { stopRequest });
    QVERIFY(!button("Command1")->isEnabled());
    QVERIFY(!button("Command4")->isEnabled());
    QVERIFY(!m_window->findChild<QAction *>(QStringLiteral("sva"))->isEnabled());
    QVERIFY(!m_window->findChild<QAction *>(QStringLiteral("opn"))->isEnabled());
    auto *slider = m_window->findChild<QScrollBar *>(QStringLiteral("pitchc"));
    slider->setFocus();
    QTest::keyClick(slider, Qt::Key_Left);
    QCOMPARE(
        m_window->findChild<QLabel *>(QStringLiteral("Label1"))->text(), QStringLiteral("-0.21"));

    QVERIFY(finished.wait(90000));
    QVERIFY(!m_window->isConverting());
    QVERIFY(ticksWhileConverting > 0);
    QVERIFY(progressShown);
    QTRY_VERIFY(
        m_window->findChild<QProgressDialog *>(QStringLiteral("changeProgress")) == nullptr);
    QVERIFY(button("Command1")->isEnabled());
    QVERIFY(button("Command4")->isEnabled());
    QVERIFY(m_window->findChild<QAction *>(QStringLiteral("sva"))->isEnabled());
    QCOMPARE(m_sound.requests.size(), 2);
    QCOMPARE(m_sound.requests[1], (SoundRequest { m_window->workFile(), helpers::soundAsync }));
    QVERIFY(m_messages.messages.isEmpty());
    ticker.stop();

    const QByteArray image = largeImage(-20);
    QVERIFY(image.size() > 40'000'000);
    QVERIFY(readBytes(m_window->workFile()) == image);
    QCOMPARE(m_window->suggestedName(), QStringLiteral("-20_large.wav"));
}

void WorkFileCommandsTest::cancelStopsAChangeOnTheWorker_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QList<SoundRequest>>("requests");
    const QList<SoundRequest> changeStop { stopRequest };
    const QList<SoundRequest> twoStops { stopRequest, stopRequest };
    QTest::newRow("STOP") << "STOP" << twoStops;
    QTest::newRow("Escape in the main window") << "Escape in the main window" << twoStops;
    QTest::newRow("Cancel in the progress dialog") << "Cancel" << changeStop;
    QTest::newRow("Escape in the progress dialog") << "Escape in the progress dialog" << changeStop;
    QTest::newRow("the progress dialog's close box") << "close" << changeStop;
}

// Each way of cancelling stops a Change on the worker in the middle: nothing plays after it, no
// message is shown, the work file from before keeps its bytes and its pitch, and the window is
// ready for the next Change.
void WorkFileCommandsTest::cancelStopsAChangeOnTheWorker()
{
    QFETCH(QString, how);
    QFETCH(QList<SoundRequest>, requests);
    QByteArray before;
    const std::shared_ptr<HeldProgress> held = startHeldChange(before);
    QVERIFY(held);
    const std::optional<int> pitchBefore = m_window->session().workFilePitch();
    QSignalSpy finished(m_window.get(), &MainWindow::changeFinished);
    QProgressDialog *progress = progressDialog();

    if (how == QLatin1String("STOP")) {
        QTest::mouseClick(button("Command2"), Qt::LeftButton);
    } else if (how == QLatin1String("Escape in the main window")) {
        QApplication::setActiveWindow(m_window.get());
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        QTest::keyClick(m_window.get(), Qt::Key_Escape);
    } else if (how == QLatin1String("Cancel")) {
        auto *cancel = progress->findChild<QPushButton *>();
        QVERIFY(cancel != nullptr);
        QCOMPARE(cancel->text(), QStringLiteral("Cancel"));
        QTest::mouseClick(cancel, Qt::LeftButton);
    } else if (how == QLatin1String("Escape in the progress dialog")) {
        QApplication::setActiveWindow(progress);
        QVERIFY(QTest::qWaitForWindowActive(progress));
        QTest::keyClick(progress, Qt::Key_Escape);
    } else {
        QVERIFY(progress->close());
    }

    QVERIFY(held->isCancelled());
    QVERIFY(finished.wait(20000));
    QVERIFY(!m_window->isConverting());
    QCOMPARE(m_sound.requests, requests);
    QVERIFY(m_messages.messages.isEmpty());
    QVERIFY(readBytes(m_window->workFile()) == before);
    QCOMPARE(m_window->session().workFilePitch(), pitchBefore);
    QCOMPARE(QDir(m_window->workFolder()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("vorpel.wav") });
    QTRY_VERIFY(
        m_window->findChild<QProgressDialog *>(QStringLiteral("changeProgress")) == nullptr);
    QVERIFY(button("Command1")->isEnabled());

    // The next Change runs whole and plays.
    m_window->setWorkProgressMaker([] { return std::make_shared<engine::WorkProgress>(); });
    clickChange();
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 20000);
    QCOMPARE(m_sound.requests.last(), (SoundRequest { m_window->workFile(), helpers::soundAsync }));
    QVERIFY(readBytes(m_window->workFile()) == largeImage(-50));
    QCOMPARE(m_window->session().workFilePitch(), std::optional<int>(-50));
}

// The progress dialog shows how far the Change has come, in percent, and then plays it.
void WorkFileCommandsTest::progressShowsThePercentage()
{
    QByteArray before;
    const std::shared_ptr<HeldProgress> held = startHeldChange(before);
    QVERIFY(held);
    QProgressDialog *progress = progressDialog();
    QSignalSpy finished(m_window.get(), &MainWindow::changeFinished);

    QCOMPARE(progress->labelText(), QStringLiteral("Converting..."));
    QCOMPARE(progress->minimum(), 0);
    QCOMPARE(progress->maximum(), 100);
    // Held at the first report: the whole master converted in memory, none of it written, which
    // is half the work.
    QTRY_COMPARE(progress->value(), 50);
    auto *bar = progress->findChild<QProgressBar *>();
    QVERIFY(bar != nullptr);
    QCOMPARE(bar->text(), QStringLiteral("50%"));

    held->letGo();
    QVERIFY(finished.wait(20000));
    QCOMPARE(m_sound.requests.last(), (SoundRequest { m_window->workFile(), helpers::soundAsync }));
    QVERIFY(readBytes(m_window->workFile()) == largeImage(-50));
}

// END while the worker converts cancels the Change: the window goes at once and leaves no work
// file, neither the new one nor the one from before, and plays nothing.
void WorkFileCommandsTest::endDuringAChangeLeavesNoWorkFile()
{
    QByteArray before;
    const std::shared_ptr<HeldProgress> held = startHeldChange(before);
    QVERIFY(held);
    QSignalSpy finished(m_window.get(), &MainWindow::changeFinished);

    QTest::mouseClick(button("Command3"), Qt::LeftButton);

    QVERIFY(held->isCancelled());
    QVERIFY(!m_window->isVisible());
    QVERIFY(!m_window->isConverting());
    QVERIFY(QDir(m_window->workFolder()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    QVERIFY(!m_window->session().workFilePitch());
    // The worker, joined, has posted its report of the cancelled Change: it is dropped.
    QCoreApplication::processEvents();
    QVERIFY(finished.isEmpty());
    m_window.reset();
    QCOMPARE(m_sound.requests, QList<SoundRequest> { stopRequest });
}

QTEST_MAIN(WorkFileCommandsTest)
void WorkFileCommandsTest::cleanResamplingFollowsThePlayMenu()
{
    // A tone at the Nyquist frequency: an octave up the tape rule keeps every second sample (all
    // 0xe4), while band-limited resampling leaves silence (0x80) with its dither.
    const int count = 2000;
    QByteArray nyquist;
    for (int i = 0; i < count; ++i)
        nyquist.append(static_cast<char>(i % 2 ? 0x1c : 0xe4));
    QVERIFY(writeFile(m_master, wavBytes(1, 8, nyquist)));
    QVERIFY(cleanResampling() != nullptr);
    QVERIFY(cleanResampling()->isCheckable());
    QVERIFY(!cleanResampling()->isChecked());
    QCOMPARE(statusLine(), noWorkFileStatusText);

    cleanResampling()->setChecked(true);
    loadAndChange(100);
    const QByteArray clean = readBytes(m_window->workFile());
    // The tape rule's image in all but the samples: its header, n = 1000 and the trailing 0.
    const QByteArray header = wavBytes(1, 8, QByteArray(count / 2, '\0')).left(44);
    QCOMPARE(clean.size(), 44 + count / 2 + 1);
    QCOMPARE(clean.left(44), header);
    QCOMPARE(clean.back(), '\0');
    for (int i = 44 + 50; i < 44 + count / 2 - 50; ++i)
        QVERIFY2(
            qAbs(static_cast<std::uint8_t>(clean[i]) - 0x80) <= 1, qPrintable(QString::number(i)));
    QCOMPARE(statusLine(), QStringLiteral("Work file made at 100 in clean mode"));
    QCOMPARE(m_window->suggestedName(), QStringLiteral("100_clean_voice.wav"));

    cleanResampling()->setChecked(false);
    clickChange();
    QCOMPARE(readBytes(m_window->workFile()),
        wavBytes(1, 8, QByteArray(count / 2, '\xe4')) + QByteArray(1, '\0'));
    QCOMPARE(statusLine(), QStringLiteral("Work file made at 100 in tape mode"));
    QCOMPARE(m_window->suggestedName(), QStringLiteral("100_voice.wav"));

    // SAVE suggests the name of the sound in the work file, and the status line follows the save.
    cleanResampling()->setChecked(true);
    clickChange();
    m_dialog.answers.append(QDir(m_out).filePath(QStringLiteral("kept.wav")));
    clickSave();
    QCOMPARE(m_dialog.presets.last(), QStringLiteral("100_clean_voice.wav"));
    QCOMPARE(readBytes(QDir(m_out).filePath(QStringLiteral("kept.wav"))), clean);
    QCOMPARE(statusLine(), noWorkFileStatusText);

    // Not remembered: a new window starts with the tape rule. A work file an earlier run left is
    // not offered (SAVE has nothing to save), so the status line says there is none.
    QVERIFY(writeFile(m_window->workFile(), clean));
    m_window = std::make_unique<MainWindow>(MainWindowServices { m_sound, m_dialog, m_messages },
        QDir(m_dir->path()).filePath(QStringLiteral("app")),
        QDir(m_dir->path()).filePath(QStringLiteral("data")));
    QVERIFY(!cleanResampling()->isChecked());
    QCOMPARE(statusLine(), noWorkFileStatusText);
    QVERIFY(m_window->suggestedName().isEmpty());
}

void WorkFileCommandsTest::cleanResamplingOfASoundMaster()
{
    // A 16-bit stereo master goes through libsndfile: the work file keeps its format and has the
    // tape rule's length, floor(3001 / 2) frames.
    QByteArray samples;
    for (int i = 0; i < 2 * 3001; ++i) {
        const auto value = static_cast<std::int16_t>((i % 2 ? -1 : 1) * (i * 5));
        samples.append(static_cast<char>(value & 0xff));
        samples.append(static_cast<char>((value >> 8) & 0xff));
    }
    QVERIFY(writeFile(m_master, wavBytes(2, 16, samples)));
    cleanResampling()->setChecked(true);
    loadAndChange(100);
    const QByteArray image = readBytes(m_window->workFile());
    QCOMPARE(image.size(), 44 + 1500 * 4);
    QCOMPARE(image.mid(22, 2), QByteArray("\x02\x00", 2)); // channels
    QCOMPARE(image.mid(34, 2), QByteArray("\x10\x00", 2)); // bits per sample
    QCOMPARE(statusLine(), QStringLiteral("Work file made at 100 in clean mode"));
    QCOMPARE(m_window->suggestedName(), QStringLiteral("100_clean_voice.wav"));
}

void WorkFileCommandsTest::keepLengthFollowsThePlayMenu_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("bits");
    QTest::addColumn<bool>("formants");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("name");
    QTest::newRow("8-bit mono master")
        << 1 << 8 << false << QStringLiteral("Work file made at 100 in keep-length mode")
        << QStringLiteral("100_kl_voice.wav");
    QTest::newRow("8-bit mono master with formants")
        << 1 << 8 << true << QStringLiteral("Work file made at 100 in keep-formants mode")
        << QStringLiteral("100_klf_voice.wav");
    QTest::newRow("16-bit stereo master")
        << 2 << 16 << false << QStringLiteral("Work file made at 100 in keep-length mode")
        << QStringLiteral("100_kl_voice.wav");
}

void WorkFileCommandsTest::keepLengthFollowsThePlayMenu()
{
    QFETCH(int, channels);
    QFETCH(int, bits);
    QFETCH(bool, formants);
    QFETCH(QString, status);
    QFETCH(QString, name);
    // A master of 3001 frames: in keep-length mode the work file holds as many, after a tape
    // Change at another pitch too, with the master's header.
    const int frames = 3001;
    QByteArray samples;
    for (int i = 0; i < frames * channels; ++i) {
        const double value = 0.5 * std::sin(i / channels * 0.1);
        if (bits == 8) {
            samples.append(static_cast<char>(std::lround(128 + 127 * value)));
        } else {
            const auto sample = static_cast<std::int16_t>(std::lround(32767 * value));
            samples.append(static_cast<char>(sample & 0xff));
            samples.append(static_cast<char>((sample >> 8) & 0xff));
        }
    }
    const QByteArray master = wavBytes(channels, bits, samples);
    QVERIFY(writeFile(m_master, master));
    QAction *keepLength = m_window->findChild<QAction *>(QStringLiteral("keepLength"));
    QAction *keepFormants = m_window->findChild<QAction *>(QStringLiteral("keepFormants"));
    QVERIFY(keepLength && keepFormants);
    loadAndChange(-50);

    // Keep length unticks Clean resampling, and enables Keep formants.
    cleanResampling()->setChecked(true);
    keepLength->setChecked(true);
    QVERIFY(!cleanResampling()->isChecked());
    QVERIFY(keepFormants->isEnabled());
    keepFormants->setChecked(formants);
    setPitch(100);
    clickChange();
    const QByteArray image = readBytes(m_window->workFile());
    const int frameBytes = channels * bits / 8;
    // The master's header and frames, and for an 8-bit master the image's trailing 0.
    QCOMPARE(image.size(), master.size() + (bits == 8 ? 1 : 0));
    QCOMPARE(image.left(44), master.left(44));
    QVERIFY(image.mid(44, frames * frameBytes) != master.mid(44));
    QCOMPARE(statusLine(), status);
    QCOMPARE(m_window->suggestedName(), name);
    m_dialog.answers.append(QDir(m_out).filePath(QStringLiteral("kept.wav")));
    clickSave();
    QCOMPARE(m_dialog.presets.last(), name);
    QCOMPARE(readBytes(QDir(m_out).filePath(QStringLiteral("kept.wav"))), image);

    // Clean resampling unticks Keep length, which takes Keep formants out of use.
    cleanResampling()->setChecked(true);
    QVERIFY(!keepLength->isChecked());
    QVERIFY(!keepFormants->isEnabled());
}

#include "work_file_commands_test.moc"

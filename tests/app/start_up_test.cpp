// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/start_up.h"
#include "convert/sound_formats.h"
#include "engine/master_check.h"
#include "fakes.h"
#include "helpers/instance_channel.h"
#include "helpers/window_services.h"
#include "settings/settings_helpers.h"
#include "tests/common/wav_builder_qt.h"

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

bool hasTopLevel(const QString &name)
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == name)
            return true;
    }
    return false;
}

QWidget *topLevel(const QString &name)
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == name)
            return widget;
    }
    return nullptr;
}

// Notes the order in which the start-up windows show, and what was ready when the splash showed.
class StartUpRecorder : public QObject
{
public:
    QStringList shown;
    QString inifileAtSplash;
    bool workFolderAtSplash = false;
    bool mainHiddenAtSplash = false;
    bool splashUpAtMain = false;
    QString workFolder;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Show || !watched->isWidgetType()
            || !static_cast<QWidget *>(watched)->isWindow())
            return false;
        const QString name = watched->objectName();
        shown.append(name);
        if (name == QLatin1String("startup")) {
            inifileAtSplash = helpers::inifile;
            workFolderAtSplash = QFileInfo(workFolder).isDir();
            QWidget *form1 = topLevel(QStringLiteral("Form1"));
            mainHiddenAtSplash = form1 != nullptr && !form1->isVisible();
        } else if (name == QLatin1String("Form1")) {
            QWidget *splash = topLevel(QStringLiteral("startup"));
            splashUpAtMain = splash != nullptr && splash->isVisible();
        }
        return false;
    }
};

// A message box that, like a real one, runs an event loop while it shows: until `closeWhen` says
// so. It notes how deeply messages were nested.
class NestingMessageBox : public FakeMessageBox
{
public:
    std::function<bool()> closeWhen;
    int depth = 0;
    int deepest = 0;

    void message(QWidget *owner, const QString &text, const QString &caption) override
    {
        FakeMessageBox::message(owner, text, caption);
        ++depth;
        deepest = std::max(deepest, depth);
        const QDeadlineTimer deadline(30000);
        while (closeWhen && !closeWhen() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        --depth;
    }
};

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

mode_t modeOf(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Everything in `folder`, hidden files and sockets too.
QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Sends what this process writes on stderr to a file while it lives; text() gives it back.
class StderrCapture
{
public:
    explicit StderrCapture(const QString &path)
        : m_path(path)
    {
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        const int file = ::open(
            QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
    }
    ~StderrCapture() { restore(); }
    QString text()
    {
        restore();
        return QString::fromUtf8(readBytes(m_path));
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }

    QString m_path;
    int m_saved = -1;
};

// Reads what a process wrote on stderr until `text` is among it, at most `ms`.
bool waitForStderr(QProcess &process, QByteArray &seen, const QString &text, int ms)
{
    return QTest::qWaitFor(
        [&] {
            seen += process.readAllStandardError();
            return QString::fromUtf8(seen).contains(text);
        },
        ms);
}

} // namespace

class StartUpTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void settingsFilePath_data();
    void settingsFilePath();
    void orderOfStartUp();
    void secondStartNotTakenEndsWithStatus1_data();
    void secondStartNotTakenEndsWithStatus1();
    void realProgramRunsOnce();
    void twoStartsOnOneWorkFolderNeverBothRun();
    void staleWorkFileIsRemovedAtStart();
    void recoveryFileIsNamedAtStart();
    void floodOfRefusedHandOversGivesOneMessage();
    void handOverWaitsForAnOpenDialog();
    void handOverDuringAChangeIsLoadedAfterIt();
    void realProgramWithoutARuntimeFolder_data();
    void realProgramWithoutARuntimeFolder();
    void startFile_data();
    void startFile();
    void loadsItsStartFile_data();
    void loadsItsStartFile();
    void secondStartHandsOverItsFile_data();
    void secondStartHandsOverItsFile();

private:
    StartUp startUp(helpers::InstanceLock &lock)
    {
        return { { m_sound, m_dialog, m_messages }, &lock, m_applicationFolder + QLatin1Char('/'),
            QDir(m_dir->path()).filePath(QStringLiteral("data")) };
    }
    // A start with the channel `channel` (a name in the temporary folder).
    StartUp startUp(helpers::InstanceLock &lock, const QString &file, FakeMessageBox &messages,
        const QString &channel = QStringLiteral("channel.socket"))
    {
        return { { m_sound, m_dialog, messages }, &lock, m_applicationFolder + QLatin1Char('/'),
            QDir(m_dir->path()).filePath(QStringLiteral("data")),
            QDir(m_dir->path()).filePath(channel), file };
    }
    // The built program copied to "program" in the temporary folder, so that its work folder
    // lands there; empty when the program is not built.
    QString copyProgram()
    {
        const QString built =
            qEnvironmentVariable("TONVARE_BINARY_DIR") + QStringLiteral("/bin/tonvare");
        const QDir root(m_dir->path());
        if (!QFileInfo::exists(built) || !root.mkpath(QStringLiteral("program")))
            return {};
        const QString program = root.filePath(QStringLiteral("program/tonvare"));
        return QFile::copy(built, program) ? program : QString();
    }
    // The environment of a real start on the offscreen platform, with a home in the temporary
    // folder.
    QProcessEnvironment programEnvironment() const
    {
        const QDir root(m_dir->path());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
        environment.remove(QStringLiteral("XDG_DATA_HOME"));
        environment.remove(QStringLiteral("XDG_CACHE_HOME"));
        return environment;
    }
    // Writes the masters the start-file cases name: voice.wav (a master) and notes.txt (not one).
    void writeMasters()
    {
        const QDir root(m_dir->path());
        QVERIFY(writeFile(root.filePath(QStringLiteral("voice.wav")), masterBytes(40, 3)));
        QVERIFY(writeFile(root.filePath(QStringLiteral("notes.txt")), "no sound here\n"));
    }
    // What a drop of `file` would say: the master check's message, or nothing for a master.
    // What a drop of `file` shows: nothing for an 8-bit mono WAV master or any other sound
    // libsndfile reads as a master, else the reason the sound formats give.
    static QStringList dropMessages(const QString &file)
    {
        const std::string path = QFile::encodeName(file).toStdString();
        if (engine::checkMaster(path))
            return {};
        const engine::Result<convert::SoundInfo> probed = convert::probeMaster(path);
        if (probed)
            return {};
        return { QString::fromStdString(probed.error().message) };
    }
    static QStringList texts(const FakeMessageBox &box)
    {
        QStringList shown;
        for (const ShownMessage &message : box.messages)
            shown.append(message.text);
        return shown;
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_applicationFolder;
    QString m_lockPath;
    FakeSoundService m_sound;
    FakeMessageBox m_messages;
    FakeCommonDialog m_dialog;
};

void StartUpTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QDir root(m_dir->path());
    QVERIFY(root.mkpath(QStringLiteral("app")));
    m_applicationFolder = root.filePath(QStringLiteral("app"));
    m_lockPath = root.filePath(QStringLiteral("test.lock"));
    helpers::inifile = QStringLiteral("unset");
    // Recovery files are looked for in a cache of the test's own, never the user's.
    qputenv("XDG_CACHE_HOME", QFile::encodeName(root.filePath(QStringLiteral("cache"))));
}

void StartUpTest::cleanup()
{
    m_dir.reset();
}

void StartUpTest::settingsFilePath_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("expected");

    QTest::newRow("a folder") << "/opt/tools/"
                              << "/opt/tools/Tonvare.INI";
    QTest::newRow("the root") << "/"
                              << "/Tonvare.INI";
}

void StartUpTest::settingsFilePath()
{
    QFETCH(QString, folder);
    QFETCH(QString, expected);
    QCOMPARE(::settingsFilePath(folder, QStringLiteral("Tonvare")), expected);
}

void StartUpTest::orderOfStartUp()
{
    StartUpRecorder recorder;
    recorder.workFolder = QDir(m_applicationFolder).filePath(QStringLiteral("Wav_tmp"));
    qApp->installEventFilter(&recorder);
    helpers::InstanceLock lock(m_lockPath);
    const Instance started = Main(startUp(lock));
    const std::unique_ptr<MainWindow> &form1 = started.form1;
    qApp->removeEventFilter(&recorder);

    QVERIFY(form1 != nullptr);
    QCOMPARE(recorder.shown, QStringList({ QStringLiteral("startup"), QStringLiteral("Form1") }));
    const QString expectedInifile =
        QDir(m_applicationFolder).filePath(QStringLiteral("Tonvare.INI"));
    QCOMPARE(recorder.inifileAtSplash, expectedInifile);
    QVERIFY(recorder.workFolderAtSplash);
    QVERIFY(recorder.mainHiddenAtSplash);
    QVERIFY(recorder.splashUpAtMain);
    QVERIFY(form1->isVisible());
    QVERIFY(!hasTopLevel(QStringLiteral("startup")));
    QCOMPARE(helpers::inifile, expectedInifile);
    QVERIFY(!QFileInfo::exists(expectedInifile));

    // The running instance holds the lock, and that of its work folder.
    helpers::InstanceLock other(m_lockPath);
    QCOMPARE(other.tryLock(), helpers::InstanceLock::Outcome::HeldElsewhere);
    helpers::InstanceLock work(QDir(form1->workFolder()).filePath(workFolderLockName));
    QCOMPARE(work.tryLock(), helpers::InstanceLock::Outcome::HeldElsewhere);
}

void StartUpTest::secondStartNotTakenEndsWithStatus1_data()
{
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QString>("file");

    // The running instance's channel is gone (as when its server was closed): nothing listens.
    QTest::newRow("nothing listens, no file") << false << QString();
    QTest::newRow("nothing listens, a file") << false << QStringLiteral("voice.wav");
    // Something takes the connection but never answers, as an instance stuck in a long task.
    QTest::newRow("no answer, a file") << true << QStringLiteral("voice.wav");
}

// A second start ends at once, without a window or a work folder of its own; when the running
// instance does not take its request it says so on stderr and ends with status 1, so a file is
// never lost without a word. No message box holds it, as the running instance may yet carry out
// the request once it is free.
void StartUpTest::secondStartNotTakenEndsWithStatus1()
{
    QFETCH(bool, listening);
    QFETCH(QString, file);
    helpers::InstanceLock first(m_lockPath);
    QCOMPARE(first.tryLock(), helpers::InstanceLock::Outcome::Acquired);
    QLocalServer silent;
    if (listening)
        QVERIFY(silent.listen(QDir(m_dir->path()).filePath(QStringLiteral("channel.socket"))));

    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_dir->path()));
    FakeMessageBox messages;
    helpers::InstanceLock second(m_lockPath);
    StderrCapture errors(QDir(m_dir->path()).filePath(QStringLiteral("stderr.txt")));
    const Instance started = Main(startUp(second, file, messages));
    const QString said = errors.text();
    QVERIFY(QDir::setCurrent(previous));

    QVERIFY(started.form1 == nullptr);
    QCOMPARE(started.exitCode, 1);
    const QString expected = file.isEmpty()
        ? requestNotTakenText
        : fileNotTakenText.arg(QDir(m_dir->path()).filePath(file));
    QCOMPARE(said, QStringLiteral("tonvare: ") + expected + QLatin1Char('\n'));
    QVERIFY(messages.messages.isEmpty());
    QCOMPARE(helpers::inifile, QStringLiteral("unset"));
    QVERIFY(!QFileInfo::exists(QDir(m_applicationFolder).filePath(QStringLiteral("Wav_tmp"))));
    QVERIFY(!hasTopLevel(QStringLiteral("Form1")));
    QVERIFY(!hasTopLevel(QStringLiteral("startup")));
    if (listening)
        QVERIFY(silent.hasPendingConnections());
}

// The built program, copied to a folder of its own so that its work folder lands there, run three
// times on the offscreen platform: a second start ends by itself while the first runs, and after
// the first is killed (as a crash would end it) a new start comes up.
void StartUpTest::realProgramRunsOnce()
{
    const QString program = copyProgram();
    if (program.isEmpty())
        QSKIP("the program is not built");
    const QDir root(m_dir->path());
    QVERIFY(root.mkpath(QStringLiteral("runtime")));
    QVERIFY(root.mkpath(QStringLiteral("home")));
    QVERIFY(QFile::setPermissions(root.filePath(QStringLiteral("runtime")),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString workFolder = root.filePath(QStringLiteral("program/Wav_tmp"));

    QProcessEnvironment environment = programEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("runtime")));
    const auto start = [&](QProcess &process) {
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(root.path());
        process.start(program, {});
        return process.waitForStarted(10000);
    };

    QProcess first;
    QVERIFY(start(first));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(workFolder).isDir(), 30000);

    QProcess second;
    QVERIFY(start(second));
    QVERIFY2(second.waitForFinished(30000), "a second instance kept running");
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(first.state(), QProcess::Running);

    first.kill();
    QVERIFY(first.waitForFinished(10000));
    QVERIFY(QDir(workFolder).removeRecursively());

    QProcess third;
    QVERIFY(start(third));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(workFolder).isDir(), 30000);
    QCOMPARE(third.state(), QProcess::Running);
    third.kill();
    QVERIFY(third.waitForFinished(10000));
}

void StartUpTest::startFile_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expected");

    const QString here = QDir::currentPath();
    QTest::newRow("none") << QStringList() << QString();
    QTest::newRow("a relative name")
        << QStringList { QStringLiteral("voice.wav") } << here + QStringLiteral("/voice.wav");
    QTest::newRow("an absolute path") << QStringList { QStringLiteral("/data/a b/voice.wav") }
                                      << QStringLiteral("/data/a b/voice.wav");
    QTest::newRow("the first of several") << QStringList { QStringLiteral("sub/../one.wav"),
        QStringLiteral("/two.wav") } << here + QStringLiteral("/one.wav");
}

void StartUpTest::startFile()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);
    QCOMPARE(::startFile(arguments), expected);
}

void StartUpTest::loadsItsStartFile_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("text1");

    QTest::newRow("a master") << QStringLiteral("voice.wav") << QStringLiteral("voice.wav");
    // Refused as a drop is: the same message, and the name box keeps its first text.
    QTest::newRow("not a master") << QStringLiteral("notes.txt")
                                  << QStringLiteral("Drop Master Wavfile");
    QTest::newRow("missing") << QStringLiteral("gone.wav") << QStringLiteral("Drop Master Wavfile");
}

// The file the program starts with is loaded as a drop once the event loop runs; a name relative
// to the working folder is found there.
void StartUpTest::loadsItsStartFile()
{
    QFETCH(QString, file);
    QFETCH(QString, text1);
    writeMasters();
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_dir->path()));
    FakeMessageBox messages;
    helpers::InstanceLock lock(m_lockPath);
    const Instance started = Main(startUp(lock, file, messages));
    const std::unique_ptr<MainWindow> &form1 = started.form1;
    QVERIFY(QDir::setCurrent(previous));
    QVERIFY(form1 != nullptr);

    const QString path = QDir(m_dir->path()).filePath(file);
    const QStringList expectedMessages = dropMessages(path);
    if (expectedMessages.isEmpty())
        QTRY_COMPARE(form1->text1(), text1);
    else
        QTRY_COMPARE(texts(messages), expectedMessages);
    QCOMPARE(form1->text1(), text1);
    QCOMPARE(form1->hasMaster(), expectedMessages.isEmpty());
    QCOMPARE(texts(messages), expectedMessages);
}

void StartUpTest::secondStartHandsOverItsFile_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("minimised");
    QTest::addColumn<QString>("text1");

    QTest::newRow("a relative name, window minimised")
        << QStringLiteral("voice.wav") << true << QStringLiteral("voice.wav");
    QTest::newRow("no file, window minimised")
        << QString() << true << QStringLiteral("Drop Master Wavfile");
    QTest::newRow("not a master, window shown")
        << QStringLiteral("notes.txt") << false << QStringLiteral("Drop Master Wavfile");
}

// A second start, in this process with a lock of its own, ends at once; the running instance
// comes forward, un-minimised, and loads the second start's file as a drop.
void StartUpTest::secondStartHandsOverItsFile()
{
    QFETCH(QString, file);
    QFETCH(bool, minimised);
    QFETCH(QString, text1);
    writeMasters();

    FakeMessageBox firstMessages;
    helpers::InstanceLock firstLock(m_lockPath);
    const Instance started = Main(startUp(firstLock, QString(), firstMessages));
    const std::unique_ptr<MainWindow> &form1 = started.form1;
    QVERIFY(form1 != nullptr);
    if (minimised) {
        form1->showMinimized();
        QTRY_VERIFY(form1->isMinimized());
    }

    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_dir->path()));
    FakeMessageBox secondMessages;
    helpers::InstanceLock secondLock(m_lockPath);
    const Instance second = Main(startUp(secondLock, file, secondMessages));
    QVERIFY(QDir::setCurrent(previous));
    QVERIFY(second.form1 == nullptr);
    QCOMPARE(second.exitCode, 0);
    QCOMPARE(secondMessages.messages.size(), 0);

    QTRY_VERIFY(!form1->isMinimized());
    QVERIFY(form1->isVisible());
    const QStringList expectedMessages =
        file.isEmpty() ? QStringList() : dropMessages(QDir(m_dir->path()).filePath(file));
    QTRY_COMPARE(texts(firstMessages), expectedMessages);
    QTRY_COMPARE(form1->text1(), text1);
    QCOMPARE(form1->hasMaster(), text1 != QLatin1String("Drop Master Wavfile"));
}

// Two starts whose runtime locks differ (two sessions, or a lock file removed with its folder)
// but whose work folder is the same: the second says why it cannot run and ends with status 1,
// and the first's work file is left alone. Once the first has ended a start comes up again.
void StartUpTest::twoStartsOnOneWorkFolderNeverBothRun()
{
    const QDir root(m_dir->path());
    FakeMessageBox firstMessages;
    helpers::InstanceLock firstLock(m_lockPath);
    Instance first = Main(startUp(firstLock, QString(), firstMessages));
    QVERIFY(first.form1 != nullptr);
    const QString workFolder = first.form1->workFolder();
    const QString workFile = first.form1->workFile();
    QVERIFY(writeFile(workFile, "the first window's sound"));

    {
        // While its message shows, the refused start takes no hand-over that it would then lose.
        NestingMessageBox secondMessages;
        std::optional<helpers::HandOver> duringMessage;
        secondMessages.closeWhen = [&] {
            duringMessage = helpers::handOver(root.filePath(QStringLiteral("second.socket")),
                root.filePath(QStringLiteral("voice.wav")), helpers::handOverTimeout);
            return true;
        };
        helpers::InstanceLock secondLock(root.filePath(QStringLiteral("second.lock")));
        const Instance second =
            Main(startUp(secondLock, QString(), secondMessages, QStringLiteral("second.socket")));
        QVERIFY(second.form1 == nullptr);
        QCOMPARE(second.exitCode, 1);
        QCOMPARE(texts(secondMessages), QStringList { workFolderInUseText.arg(workFolder) });
        QCOMPARE(duringMessage, std::optional(helpers::HandOver::NoInstance));
    }
    QCOMPARE(readBytes(workFile), QByteArray("the first window's sound"));
    QVERIFY(first.form1->isVisible());
    QVERIFY(firstMessages.messages.isEmpty());
    // The refused start's channel went with it.
    QVERIFY(!QFileInfo::exists(root.filePath(QStringLiteral("second.socket"))));

    first = Instance();
    FakeMessageBox thirdMessages;
    helpers::InstanceLock thirdLock(root.filePath(QStringLiteral("third.lock")));
    const Instance third =
        Main(startUp(thirdLock, QString(), thirdMessages, QStringLiteral("third.socket")));
    QVERIFY(third.form1 != nullptr);
    QCOMPARE(third.form1->workFolder(), workFolder);
    QVERIFY(thirdMessages.messages.isEmpty());
}

// A work file that an earlier run left behind goes at start; with nothing converted in this
// session SAVE and Save as say there is nothing to save, before any dialog, with or without a
// master loaded.
void StartUpTest::staleWorkFileIsRemovedAtStart()
{
    writeMasters();
    const QString workFolder = QDir(m_applicationFolder).filePath(QStringLiteral("Wav_tmp"));
    QVERIFY(QDir().mkpath(workFolder));
    const QString workFile = QDir(workFolder).filePath(QStringLiteral("vorpel.wav"));
    // The earlier run's sound: 1,000 samples of an 8-bit mono WAV.
    QVERIFY(writeFile(workFile, wavBytes(1, 8, QByteArray(1000, '\x90'))));

    FakeMessageBox messages;
    helpers::InstanceLock lock(m_lockPath);
    const Instance started = Main(startUp(lock, QString(), messages));
    QVERIFY(started.form1 != nullptr);
    MainWindow &form1 = *started.form1;
    QCOMPARE(form1.workFile(), workFile);
    QVERIFY(!QFileInfo::exists(workFile));

    auto *saveAs = form1.findChild<QAction *>(QStringLiteral("sva"));
    QVERIFY(saveAs != nullptr && saveAs->isEnabled());
    saveAs->trigger();
    form1.fdrop(QDir(m_dir->path()).filePath(QStringLiteral("voice.wav")));
    QVERIFY(form1.hasMaster());
    QTest::mouseClick(form1.findChild<QPushButton *>(QStringLiteral("Command4")), Qt::LeftButton);
    saveAs->trigger();

    QCOMPARE(texts(messages), QStringList(3, nothingToSaveText));
    QVERIFY(m_dialog.presets.isEmpty());
}

// A save in place killed by SIGKILL left the old contents of "/out/voice.wav" in a recovery file
// (made for real in the engine's tests): the window names it in a message once it shows.
void StartUpTest::recoveryFileIsNamedAtStart()
{
    const QDir recovery(QDir(m_dir->path()).filePath(QStringLiteral("cache/tonvare/recovery")));
    QVERIFY(QDir().mkpath(recovery.path()));
    const QString kept = recovery.filePath(QStringLiteral("voice.wav.Tq0aZ9.kept"));
    QVERIFY(writeFile(kept, QByteArray(64, '\x80')));
    QVERIFY(writeFile(kept + QStringLiteral(".destination"), "/out/voice.wav\n"));

    FakeMessageBox messages;
    helpers::InstanceLock lock(m_lockPath);
    const Instance started = Main(startUp(lock, QString(), messages));
    QVERIFY(started.form1 != nullptr);

    const QString notice = QStringLiteral(
        "\"%1\" holds the old contents of \"/out/voice.wav\", kept while it was written over in "
        "place by a run that did not finish. If \"/out/voice.wav\" is damaged, put them back "
        "with: cp -- '%1' '/out/voice.wav' && rm -- '%1' '%1.destination'. If it is whole, "
        "delete the copy with: rm -- '%1' '%1.destination'")
                               .arg(kept);
    QTRY_COMPARE(texts(messages), QStringList { notice });
    QCOMPARE(messages.messages.first().caption, programTitle);
}

// Many later starts hand over a file that is refused while the first refusal's message shows:
// the window shows one message at a time, never one inside another, and tells the rest in one
// message that names their count. A good file handed over afterwards still loads.
void StartUpTest::floodOfRefusedHandOversGivesOneMessage()
{
    writeMasters();
    const QDir root(m_dir->path());
    NestingMessageBox messages;
    helpers::InstanceLock lock(m_lockPath);
    const Instance started = Main(startUp(lock, QString(), messages));
    QVERIFY(started.form1 != nullptr);
    const QString channel = root.filePath(QStringLiteral("channel.socket"));
    const QString refused = root.filePath(QStringLiteral("notes.txt"));
    const QString reason = dropMessages(refused).value(0);
    QVERIFY(!reason.isEmpty());

    constexpr int threads = 8;
    constexpr int perThread = 50;
    constexpr int total = threads * perThread;
    std::atomic<int> delivered { 0 };
    std::atomic<int> failed { 0 };
    messages.closeWhen = [&] { return delivered + failed == total; };
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                const helpers::HandOver outcome =
                    helpers::handOver(channel, refused, helpers::handOverTimeout);
                ++(outcome == helpers::HandOver::Delivered ? delivered : failed);
            }
        });
    }
    QTRY_VERIFY_WITH_TIMEOUT(delivered + failed == total, 120000);
    for (std::thread &client : clients)
        client.join();
    QCOMPARE(failed.load(), 0);

    // Each message tells one refusal in the drop's own words, or several by their count.
    const auto told = [&] {
        int count = 0;
        for (const QString &text : texts(messages)) {
            const int several = text.section(QLatin1Char(' '), 0, 0).toInt();
            if (text == reason)
                count += 1;
            else if (several > 1 && text == filesRefusedText.arg(several).arg(reason))
                count += several;
            else
                return -1;
        }
        return count;
    };
    QTRY_COMPARE(told(), total);
    QVERIFY2(messages.messages.size() <= 2, qPrintable(texts(messages).join(QLatin1Char('\n'))));
    QCOMPARE(messages.deepest, 1);
    QVERIFY(!started.form1->hasMaster());

    QCOMPARE(helpers::handOver(
                 channel, root.filePath(QStringLiteral("voice.wav")), helpers::handOverTimeout),
        helpers::HandOver::Delivered);
    QTRY_COMPARE(started.form1->text1(), QStringLiteral("voice.wav"));
    QVERIFY(started.form1->hasMaster());
}

// A file handed over while a modal dialog is open (a save dialog, a message) is not loaded inside
// the dialog's event loop: the window comes forward at once, and the file waits to be loaded, or
// refused with its message, until the dialog has closed.
void StartUpTest::handOverWaitsForAnOpenDialog()
{
    writeMasters();
    const QDir root(m_dir->path());
    FakeMessageBox messages;
    helpers::InstanceLock lock(m_lockPath);
    const Instance started = Main(startUp(lock, QString(), messages));
    QVERIFY(started.form1 != nullptr);
    auto *channel = started.form1->findChild<helpers::InstanceServer *>();
    QVERIFY(channel != nullptr);
    QSignalSpy requests(channel, &helpers::InstanceServer::requested);
    started.form1->showMinimized();
    QTRY_VERIFY(started.form1->isMinimized());
    QDialog dialog(started.form1.get());
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.show();
    QTRY_VERIFY(QApplication::activeModalWidget() == &dialog);

    const QString refused = root.filePath(QStringLiteral("notes.txt"));
    QCOMPARE(helpers::handOver(root.filePath(QStringLiteral("channel.socket")), refused,
                 helpers::handOverTimeout),
        helpers::HandOver::Delivered);
    QTRY_COMPARE(requests.size(), 1);
    // The window comes forward at once; only the file waits.
    QTRY_VERIFY(!started.form1->isMinimized());
    // Rounds of the event loop in which a load that did not wait would have run.
    for (int round = 0; round < 3; ++round)
        QCoreApplication::processEvents();
    QVERIFY(messages.messages.isEmpty());

    dialog.close();
    QTRY_COMPARE(texts(messages), dropMessages(refused));
    QCOMPARE(messages.messages.size(), 1);
}

// A file handed over while a Change converts on the worker is not dropped: it is loaded once the
// Change has ended.
void StartUpTest::handOverDuringAChangeIsLoadedAfterIt()
{
    writeMasters();
    const QDir root(m_dir->path());
    // 8-bit mono, large enough that its Change runs on the worker for a while.
    QVERIFY(writeFile(root.filePath(QStringLiteral("large.wav")),
        wavBytes(1, 8, QByteArray(40'000'000, '\x5a'))));
    FakeMessageBox messages;
    helpers::InstanceLock lock(m_lockPath);
    const Instance started = Main(startUp(lock, QString(), messages));
    QVERIFY(started.form1 != nullptr);
    MainWindow &form1 = *started.form1;
    form1.fdrop(root.filePath(QStringLiteral("large.wav")));
    // A master this large is read on the worker.
    QTRY_COMPARE(form1.text1(), QStringLiteral("large.wav"));
    QSignalSpy finished(&form1, &MainWindow::changeFinished);
    QTest::mouseClick(form1.findChild<QPushButton *>(QStringLiteral("Command1")), Qt::LeftButton);
    QVERIFY(form1.isConverting());

    QCOMPARE(helpers::handOver(root.filePath(QStringLiteral("channel.socket")),
                 root.filePath(QStringLiteral("voice.wav")), helpers::handOverTimeout),
        helpers::HandOver::Delivered);
    if (!form1.isConverting())
        QSKIP("the Change ended before the hand-over came");
    QCOMPARE(form1.text1(), QStringLiteral("large.wav"));

    QVERIFY(finished.wait(90000));
    QTRY_COMPARE(form1.text1(), QStringLiteral("voice.wav"));
    QVERIFY(form1.hasMaster());
    QVERIFY(messages.messages.isEmpty());
}

void StartUpTest::realProgramWithoutARuntimeFolder_data()
{
    // XDG_RUNTIME_DIR: "unset", or "open" (a folder of mode 0755).
    QTest::addColumn<QString>("runtime");
    // The fallback folder before the first start: "missing", "open" (mode 0755) or "foreign"
    // (another user's).
    QTest::addColumn<QString>("fallback");
    // What the first start says on stderr, %1 standing for the fallback; empty for nothing.
    QTest::addColumn<QString>("note");

    QTest::newRow("the private fallback is made") << "unset"
                                                  << "missing" << QString();
    QTest::newRow("a runtime folder open to others: the fallback is made")
        << "open"
        << "missing"
        << "is open to other users (mode 0755, not 0700); using \"%1\"";
    QTest::newRow("a fallback open to others")
        << "unset"
        << "open"
        << "is open to other users (mode 0755, not 0700); later starts cannot hand their files";
    QTest::newRow("a fallback of another user")
        << "unset"
        << "foreign"
        << "belongs to another user (uid 65534); later starts cannot hand their files";
}

// The real program without a private XDG_RUNTIME_DIR, started twice from two working folders.
// With a private fallback the second start hands over to the first; with none the first says why
// and runs, and the work folder's lock keeps the second out with a message. Never does a lock land
// in a working folder.
void StartUpTest::realProgramWithoutARuntimeFolder()
{
    QFETCH(QString, runtime);
    QFETCH(QString, fallback);
    QFETCH(QString, note);
    if (fallback == QLatin1String("foreign") && ::geteuid() != 0)
        QSKIP("only root can give a folder to another user");
    const QString program = copyProgram();
    if (program.isEmpty())
        QSKIP("the program is not built");
    const QDir root(m_dir->path());
    for (const char *folder : { "home", "cache", "one", "two" })
        QVERIFY(root.mkpath(QLatin1String(folder)));
    const QString fallbackPath = root.filePath(QStringLiteral("cache/tonvare-runtime"));
    if (fallback != QLatin1String("missing")) {
        QVERIFY(root.mkpath(QStringLiteral("cache/tonvare-runtime")));
        QCOMPARE(::chmod(QFile::encodeName(fallbackPath).constData(),
                     fallback == QLatin1String("open") ? 0755 : 0700),
            0);
        if (fallback == QLatin1String("foreign"))
            QCOMPARE(::chown(QFile::encodeName(fallbackPath).constData(), 65534, 65534), 0);
    }
    const QString workFolder = root.filePath(QStringLiteral("program/Wav_tmp"));
    QProcessEnvironment environment = programEnvironment();
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    if (runtime == QLatin1String("open")) {
        QVERIFY(root.mkpath(QStringLiteral("runtime")));
        QCOMPARE(
            ::chmod(QFile::encodeName(root.filePath(QStringLiteral("runtime"))).constData(), 0755),
            0);
        environment.insert(
            QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("runtime")));
    }
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), root.filePath(QStringLiteral("cache")));
    const auto start = [&](QProcess &process, const char *folder) {
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(root.filePath(QLatin1String(folder)));
        process.start(program, {});
        return process.waitForStarted(10000);
    };

    QProcess first;
    QVERIFY(start(first, "one"));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(workFolder).isDir(), 30000);
    QByteArray firstErrors;
    if (!note.isEmpty()) {
        QVERIFY2(waitForStderr(first, firstErrors,
                     QString(note).replace(QLatin1String("%1"), fallbackPath), 30000),
            firstErrors.constData());
    }

    QProcess second;
    QVERIFY(start(second, "two"));
    if (fallback == QLatin1String("missing")) {
        QVERIFY2(second.waitForFinished(30000), "a second instance kept running");
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(modeOf(fallbackPath), mode_t(0700));
        const QStringList made = entries(fallbackPath);
        QCOMPARE(made.size(), 2);
        QVERIFY(made[0].endsWith(QLatin1String(".lock")));
        QVERIFY(made[1].endsWith(QLatin1String(".socket")));
    } else {
        QByteArray secondErrors;
        QVERIFY2(waitForStderr(second, secondErrors, workFolderInUseText.arg(workFolder), 30000),
            secondErrors.constData());
        // It waits on its message box; it never shows a window of its own.
        second.kill();
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(modeOf(fallbackPath), mode_t(fallback == QLatin1String("open") ? 0755 : 0700));
        QVERIFY(entries(fallbackPath).isEmpty());
    }
    QCOMPARE(first.state(), QProcess::Running);
    QCOMPARE(entries(root.filePath(QStringLiteral("one"))), QStringList());
    QCOMPARE(entries(root.filePath(QStringLiteral("two"))), QStringList());
    first.kill();
    QVERIFY(first.waitForFinished(10000));
}

QTEST_MAIN(StartUpTest)
#include "start_up_test.moc"

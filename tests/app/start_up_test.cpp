#include "app/start_up.h"
#include "engine/master_check.h"
#include "fakes.h"
#include "helpers/settings_helpers.h"
#include "helpers/sound_formats.h"
#include "helpers/window_services.h"
#include "tests/common/wav_builder_qt.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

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
    void secondInstanceEndsAtOnce();
    void realProgramRunsOnce();
    void startFile_data();
    void startFile();
    void loadsItsStartFile_data();
    void loadsItsStartFile();
    void secondStartHandsOverItsFile_data();
    void secondStartHandsOverItsFile();

private:
    StartUp startUp(helpers::InstanceLock &lock)
    {
        return { { m_sound, m_dialog, m_messages }, lock, m_applicationFolder + QLatin1Char('/'),
            QDir(m_dir->path()).filePath(QStringLiteral("data")) };
    }
    StartUp startUp(helpers::InstanceLock &lock, const QString &file, FakeMessageBox &messages)
    {
        return { { m_sound, m_dialog, messages }, lock, m_applicationFolder + QLatin1Char('/'),
            QDir(m_dir->path()).filePath(QStringLiteral("data")),
            QDir(m_dir->path()).filePath(QStringLiteral("channel.socket")), file };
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
        const engine::Result<helpers::SoundInfo> probed = helpers::probeMaster(path);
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
    const std::unique_ptr<MainWindow> form1 = Main(startUp(lock));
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

    // The running instance holds the lock.
    helpers::InstanceLock other(m_lockPath);
    QCOMPARE(other.tryLock(), helpers::InstanceLock::Outcome::HeldElsewhere);
}

void StartUpTest::secondInstanceEndsAtOnce()
{
    helpers::InstanceLock first(m_lockPath);
    QCOMPARE(first.tryLock(), helpers::InstanceLock::Outcome::Acquired);
    helpers::InstanceLock second(m_lockPath);
    const std::unique_ptr<MainWindow> form1 = Main(startUp(second));
    QVERIFY(form1 == nullptr);
    QCOMPARE(helpers::inifile, QStringLiteral("unset"));
    QVERIFY(!QFileInfo::exists(QDir(m_applicationFolder).filePath(QStringLiteral("Wav_tmp"))));
    QVERIFY(!hasTopLevel(QStringLiteral("Form1")));
    QVERIFY(!hasTopLevel(QStringLiteral("startup")));
    QCOMPARE(m_messages.messages.size(), 0);
}

// The built program, copied to a folder of its own so that its work folder lands there, run three
// times on the offscreen platform: a second start ends by itself while the first runs, and after
// the first is killed (as a crash would end it) a new start comes up.
void StartUpTest::realProgramRunsOnce()
{
    const QString built =
        qEnvironmentVariable("TONVARE_BINARY_DIR") + QStringLiteral("/bin/tonvare");
    if (!QFileInfo::exists(built))
        QSKIP("the program is not built");
    const QDir root(m_dir->path());
    QVERIFY(root.mkpath(QStringLiteral("program")));
    QVERIFY(root.mkpath(QStringLiteral("runtime")));
    QVERIFY(root.mkpath(QStringLiteral("home")));
    QVERIFY(QFile::setPermissions(root.filePath(QStringLiteral("runtime")),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString program = root.filePath(QStringLiteral("program/tonvare"));
    QVERIFY(QFile::copy(built, program));
    const QString workFolder = root.filePath(QStringLiteral("program/Wav_tmp"));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("runtime")));
    environment.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
    environment.remove(QStringLiteral("XDG_DATA_HOME"));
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
    const std::unique_ptr<MainWindow> form1 = Main(startUp(lock, file, messages));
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
    const std::unique_ptr<MainWindow> form1 = Main(startUp(firstLock, QString(), firstMessages));
    QVERIFY(form1 != nullptr);
    if (minimised) {
        form1->showMinimized();
        QTRY_VERIFY(form1->isMinimized());
    }

    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_dir->path()));
    FakeMessageBox secondMessages;
    helpers::InstanceLock secondLock(m_lockPath);
    const std::unique_ptr<MainWindow> second = Main(startUp(secondLock, file, secondMessages));
    QVERIFY(QDir::setCurrent(previous));
    QVERIFY(second == nullptr);
    QCOMPARE(secondMessages.messages.size(), 0);

    QTRY_VERIFY(!form1->isMinimized());
    QVERIFY(form1->isVisible());
    const QStringList expectedMessages =
        file.isEmpty() ? QStringList() : dropMessages(QDir(m_dir->path()).filePath(file));
    QTRY_COMPARE(texts(firstMessages), expectedMessages);
    QTRY_COMPARE(form1->text1(), text1);
    QCOMPARE(form1->hasMaster(), text1 != QLatin1String("Drop Master Wavfile"));
}

QTEST_MAIN(StartUpTest)
#include "start_up_test.moc"

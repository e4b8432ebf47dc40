// SPDX-License-Identifier: GPL-3.0-or-later
#include "helpers/instance_channel.h"
#include "helpers/window_services.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using helpers::HandOver;

Q_DECLARE_METATYPE(helpers::HandOver)

class InstanceChannelTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void channelPath();
    void handsOverFiles_data();
    void handsOverFiles();
    void onlyTheUserCanConnect();
    void withoutAnInstance_data();
    void withoutAnInstance();
    void replacesAnEndedInstancesSocket();
    void dropsAnOversizedRequest();
    void privateRuntimeFolder_data();
    void privateRuntimeFolder();
    void runtimeFallback();
    void silentConnectionIsDroppedAfterItsDeadline();
    void openConnectionsAreCapped();
    void listensAgainAfterAFailedAccept();

private:
    // Hands `file` over at the test's socket and checks that the server took it as its next
    // request.
    void handOverAndExpect(QSignalSpy &requests, const QString &file)
    {
        const qsizetype before = requests.size();
        QCOMPARE(helpers::handOver(m_socket, file, helpers::handOverTimeout), HandOver::Delivered);
        QTRY_COMPARE(requests.size(), before + 1);
        QCOMPARE(requests.at(before).at(0).toString(), file);
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_socket;
};

void InstanceChannelTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_socket = QDir(m_dir->path()).filePath(QStringLiteral("channel.socket"));
}

void InstanceChannelTest::channelPath()
{
    const QString runtime = QStringLiteral("/run/user/1000");
    const QString program = QStringLiteral("/usr/libexec/tonvare/tonvare");
    const QString lock = helpers::instanceLockPath(program, runtime);
    const QString channel = helpers::instanceChannelPath(program, runtime);

    // Beside the lock, under the lock's name.
    QCOMPARE(QFileInfo(channel).path(), runtime);
    QVERIFY(lock.endsWith(QLatin1String(".lock")));
    QCOMPARE(channel, lock.chopped(5) + QStringLiteral(".socket"));
    // Another copy of the program has a channel of its own.
    QVERIFY(
        helpers::instanceChannelPath(QStringLiteral("/opt/tonvare/tonvare"), runtime) != channel);
    // A socket path must fit the system's limit of 108 bytes.
    QVERIFY(QFile::encodeName(channel).size() < 100);
    // Without a runtime folder there is no channel, rather than one in a shared folder.
    QCOMPARE(helpers::instanceChannelPath(program, QString()), QString());
    QCOMPARE(helpers::instanceChannelPath(program, QStringLiteral("runtime")), QString());
}

void InstanceChannelTest::handsOverFiles_data()
{
    QTest::addColumn<QString>("file");

    QTest::newRow("a plain path") << QStringLiteral("/home/ann/voice.wav");
    QTest::newRow("no file: only come forward") << QString();
    QTest::newRow("spaces and non-ASCII") << QStringLiteral("/home/ann/Klänge und Töne/声 1.wav");
    QTest::newRow("a newline in the name") << QStringLiteral("/tmp/two\nlines.wav");
}

// Two later starts in turn, each handing over the same file, reach the one running server.
void InstanceChannelTest::handsOverFiles()
{
    QFETCH(QString, file);
    helpers::InstanceServer server;
    QVERIFY2(server.listen(m_socket), qPrintable(server.error()));
    QSignalSpy requests(&server, &helpers::InstanceServer::requested);

    for (int start = 0; start < 2; ++start) {
        QCOMPARE(helpers::handOver(m_socket, file, helpers::handOverTimeout), HandOver::Delivered);
        QTRY_COMPARE(requests.size(), start + 1);
        QCOMPARE(requests.at(start).at(0).toString(), file);
    }
}

void InstanceChannelTest::onlyTheUserCanConnect()
{
    helpers::InstanceServer server;
    QVERIFY(server.listen(m_socket));
    struct stat status = {};
    QCOMPARE(::stat(QFile::encodeName(m_socket).constData(), &status), 0);
    QVERIFY(S_ISSOCK(status.st_mode));
    QCOMPARE(status.st_mode & (S_IRWXG | S_IRWXO), 0u);
}

void InstanceChannelTest::withoutAnInstance_data()
{
    QTest::addColumn<QString>("left");
    QTest::addColumn<HandOver>("expected");

    // Nothing at the path.
    QTest::newRow("no socket") << QString() << HandOver::NoInstance;
    // A file in the socket's place: nothing listens there.
    QTest::newRow("a plain file") << QStringLiteral("file") << HandOver::NoInstance;
    // A server that takes the connection but never answers, as an instance stuck in a long task.
    QTest::newRow("a server that does not answer")
        << QStringLiteral("silent") << HandOver::NoAnswer;
}

void InstanceChannelTest::withoutAnInstance()
{
    QFETCH(QString, left);
    QFETCH(HandOver, expected);

    QLocalServer silent;
    if (left == QLatin1String("file")) {
        QFile placeholder(m_socket);
        QVERIFY(placeholder.open(QIODevice::WriteOnly));
    } else if (left == QLatin1String("silent")) {
        QVERIFY(silent.listen(m_socket));
    }
    // Short, so that the case of no answer does not hold up the suite.
    QCOMPARE(
        helpers::handOver(m_socket, QStringLiteral("/tmp/a.wav"), std::chrono::milliseconds(200)),
        expected);
    if (left == QLatin1String("silent"))
        QVERIFY(silent.hasPendingConnections());
}

// An instance that crashed leaves its socket file behind; the next holder of the lock takes over
// the path.
void InstanceChannelTest::replacesAnEndedInstancesSocket()
{
    {
        QFile left(m_socket);
        QVERIFY(left.open(QIODevice::WriteOnly));
    }
    helpers::InstanceServer server;
    QVERIFY2(server.listen(m_socket), qPrintable(server.error()));
    QSignalSpy requests(&server, &helpers::InstanceServer::requested);
    handOverAndExpect(requests, QStringLiteral("/tmp/b.wav"));
}

// A client that sends more than any file name is cut off and asks for nothing.
void InstanceChannelTest::dropsAnOversizedRequest()
{
    helpers::InstanceServer server;
    QVERIFY(server.listen(m_socket));
    QSignalSpy requests(&server, &helpers::InstanceServer::requested);

    QLocalSocket client;
    QSignalSpy disconnected(&client, &QLocalSocket::disconnected);
    client.connectToServer(m_socket);
    QVERIFY(client.waitForConnected(5000));
    // A length that promises a huge string, then more bytes than the server accepts.
    QByteArray flood(200 * 1024, 'x');
    flood[0] = flood[1] = flood[2] = '\x7f';
    client.write(flood);
    QTRY_VERIFY(disconnected.size() == 1);
    QCOMPARE(requests.size(), 0);
}

namespace {

mode_t modeOf(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

bool makeFolder(const QString &path, mode_t mode)
{
    const QByteArray encoded = QFile::encodeName(path);
    return ::mkdir(encoded.constData(), 0700) == 0 && ::chmod(encoded.constData(), mode) == 0;
}

} // namespace

void InstanceChannelTest::privateRuntimeFolder_data()
{
    // How XDG_RUNTIME_DIR and the fallback are found: "private" is a folder of mode 0700, "open"
    // one of mode 0755, "foreign" one of mode 0700 owned by another user, "link" a link to a
    // private folder, "file" a plain file, "missing" nothing, "relative" a relative path, "unset"
    // no path.
    QTest::addColumn<QString>("runtime");
    QTest::addColumn<QString>("fallback");
    // Which is taken: "runtime", "fallback" or "" for none.
    QTest::addColumn<QString>("taken");
    QTest::addColumn<QString>("note");

    QTest::newRow("a private runtime folder") << "private"
                                              << "missing"
                                              << "runtime" << QString();
    QTest::newRow("no runtime folder: the fallback is made") << "unset"
                                                             << "missing"
                                                             << "fallback" << QString();
    QTest::newRow("no runtime folder: the private fallback is taken") << "unset"
                                                                      << "private"
                                                                      << "fallback" << QString();
    QTest::newRow("a runtime folder open to others")
        << "open"
        << "missing"
        << "fallback"
        << "XDG_RUNTIME_DIR \"%1\" is open to other users (mode 0755, not 0700)";
    QTest::newRow("a relative runtime folder")
        << "relative"
        << "missing"
        << "fallback"
        << "XDG_RUNTIME_DIR \"runtime\" is not an absolute path";
    QTest::newRow("a fallback open to others")
        << "unset"
        << "open"
        << ""
        << "\"%2\" is open to other users (mode 0755, not 0700)";
    QTest::newRow("a fallback of another user") << "unset"
                                                << "foreign"
                                                << ""
                                                << "\"%2\" belongs to another user (uid 65534)";
    QTest::newRow("a fallback that is a link") << "unset"
                                               << "link"
                                               << ""
                                               << "\"%2\" is a symbolic link";
    QTest::newRow("a fallback that is a file") << "unset"
                                               << "file"
                                               << ""
                                               << "\"%2\" is not a folder";
    QTest::newRow("neither, both said")
        << "open"
        << "open"
        << ""
        << "XDG_RUNTIME_DIR \"%1\" is open to other users (mode 0755, not 0700); \"%2\" is open "
           "to other users (mode 0755, not 0700)";
}

// The lock and the channel never land in a relative path, nor in a folder that another user made
// or can reach.
void InstanceChannelTest::privateRuntimeFolder()
{
    QFETCH(QString, runtime);
    QFETCH(QString, fallback);
    QFETCH(QString, taken);
    QFETCH(QString, note);
    const QDir root(m_dir->path());
    const QString runtimePath = root.filePath(QStringLiteral("run"));
    // Beside a cache folder that does not exist yet, as on a fresh account.
    const QString fallbackPath = root.filePath(QStringLiteral("cache/tonvare-runtime"));
    QVERIFY(root.mkpath(QStringLiteral("cache")));

    QString runtimeValue = runtimePath;
    if (runtime == QLatin1String("private"))
        QVERIFY(makeFolder(runtimePath, 0700));
    else if (runtime == QLatin1String("open"))
        QVERIFY(makeFolder(runtimePath, 0755));
    else if (runtime == QLatin1String("relative"))
        runtimeValue = QStringLiteral("runtime");
    else if (runtime == QLatin1String("unset"))
        runtimeValue.clear();

    if (fallback == QLatin1String("private")) {
        QVERIFY(makeFolder(fallbackPath, 0700));
    } else if (fallback == QLatin1String("open")) {
        QVERIFY(makeFolder(fallbackPath, 0755));
    } else if (fallback == QLatin1String("foreign")) {
        if (::geteuid() != 0)
            QSKIP("only root can give a folder to another user");
        QVERIFY(makeFolder(fallbackPath, 0700));
        QCOMPARE(::chown(QFile::encodeName(fallbackPath).constData(), 65534, 65534), 0);
    } else if (fallback == QLatin1String("link")) {
        QVERIFY(makeFolder(root.filePath(QStringLiteral("elsewhere")), 0700));
        QVERIFY(QFile::link(root.filePath(QStringLiteral("elsewhere")), fallbackPath));
    } else if (fallback == QLatin1String("file")) {
        QFile file(fallbackPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const mode_t modeBefore = modeOf(fallbackPath);

    const helpers::RuntimeFolder folder = helpers::privateRuntimeFolder(runtimeValue, fallbackPath);

    const QString expectedPath = taken == QLatin1String("runtime") ? runtimePath
        : taken == QLatin1String("fallback")                       ? fallbackPath
                                                                   : QString();
    QCOMPARE(folder.path, expectedPath);
    QCOMPARE(folder.note,
        QString(note)
            .replace(QLatin1String("%1"), runtimePath)
            .replace(QLatin1String("%2"), fallbackPath));
    if (taken == QLatin1String("fallback"))
        QCOMPARE(modeOf(fallbackPath), mode_t(0700));
    else if (fallback != QLatin1String("missing"))
        QCOMPARE(modeOf(fallbackPath), modeBefore);
    // A refused folder yields no path at all, so no lock or channel is made anywhere.
    QVERIFY(folder.path.isEmpty() || QFileInfo(folder.path).isAbsolute());
}

void InstanceChannelTest::runtimeFallback()
{
    QCOMPARE(helpers::runtimeFallback(QStringLiteral("/home/ann/.cache")),
        QStringLiteral("/home/ann/.cache/tonvare-runtime"));
    QCOMPARE(helpers::runtimeFallback(QString()), QString());
    QCOMPARE(helpers::runtimeFallback(QStringLiteral(".cache")), QString());
}

// A connection that never sends is dropped once its deadline has passed; meanwhile, and after,
// other hand-overs go through.
void InstanceChannelTest::silentConnectionIsDroppedAfterItsDeadline()
{
    helpers::InstanceServer server;
    QVERIFY(server.listen(m_socket));
    QSignalSpy requests(&server, &helpers::InstanceServer::requested);
    QLocalSocket silent;
    QSignalSpy dropped(&silent, &QLocalSocket::disconnected);
    silent.connectToServer(m_socket);
    QVERIFY(silent.waitForConnected(5000));
    QTRY_COMPARE(server.openConnections(), 1);

    handOverAndExpect(requests, QStringLiteral("/tmp/during.wav"));
    QCOMPARE(silent.state(), QLocalSocket::ConnectedState);

    QTRY_COMPARE_WITH_TIMEOUT(dropped.size(), 1, 3 * int(helpers::connectionDeadline.count()));
    QTRY_COMPARE(server.openConnections(), 0);
    handOverAndExpect(requests, QStringLiteral("/tmp/after.wav"));
}

// More silent connections than the server holds: it holds no more than its cap, the others wait
// their turn, every one is dropped in the end, and a hand-over then goes through.
void InstanceChannelTest::openConnectionsAreCapped()
{
    helpers::InstanceServer server;
    QVERIFY(server.listen(m_socket));
    QSignalSpy requests(&server, &helpers::InstanceServer::requested);
    constexpr int count = helpers::largestOpenConnections + 8;
    std::vector<std::unique_ptr<QLocalSocket>> clients;
    int dropped = 0;
    int mostOpen = 0;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<QLocalSocket>());
        connect(clients.back().get(), &QLocalSocket::disconnected, this, [&] { ++dropped; });
        clients.back()->connectToServer(m_socket);
        QVERIFY(clients.back()->waitForConnected(5000));
    }
    QTRY_COMPARE(server.openConnections(), helpers::largestOpenConnections);
    QTRY_VERIFY_WITH_TIMEOUT(
        (mostOpen = std::max(mostOpen, server.openConnections()), dropped == count),
        6 * int(helpers::connectionDeadline.count()));
    QCOMPARE(mostOpen, helpers::largestOpenConnections);
    QTRY_COMPARE(server.openConnections(), 0);
    handOverAndExpect(requests, QStringLiteral("/tmp/c.wav"));
}

// With no descriptor left the server cannot take a connection, which closes it and removes its
// socket; once descriptors are free again it listens again at the same path.
void InstanceChannelTest::listensAgainAfterAFailedAccept()
{
    helpers::InstanceServer server;
    QVERIFY(server.listen(m_socket));
    QSignalSpy requests(&server, &helpers::InstanceServer::requested);

    rlimit limit = {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit before = limit;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 1024);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> fillers;
    for (;;) {
        const int descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (descriptor < 0)
            break;
        fillers.push_back(descriptor);
    }
    const int lastError = errno;
    // One descriptor for the client's end; the server's end then finds none.
    ::close(fillers.back());
    fillers.pop_back();
    QLocalSocket client;
    client.connectToServer(m_socket);
    const bool closed = QTest::qWaitFor([&] { return !server.isListening(); }, 5000);
    for (const int descriptor : fillers)
        ::close(descriptor);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &before), 0);
    QCOMPARE(lastError, EMFILE);
    QVERIFY2(closed, "the server kept listening without a descriptor to take the connection");
    client.abort();

    QTRY_VERIFY(server.isListening());
    handOverAndExpect(requests, QStringLiteral("/tmp/d.wav"));
}

QTEST_GUILESS_MAIN(InstanceChannelTest)
#include "instance_channel_test.moc"

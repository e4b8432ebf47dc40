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

#include <sys/stat.h>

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

private:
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
    QCOMPARE(helpers::handOver(m_socket, QStringLiteral("/tmp/b.wav"), helpers::handOverTimeout),
        HandOver::Delivered);
    QTRY_COMPARE(requests.size(), 1);
    QCOMPARE(requests.at(0).at(0).toString(), QStringLiteral("/tmp/b.wav"));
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

QTEST_GUILESS_MAIN(InstanceChannelTest)
#include "instance_channel_test.moc"

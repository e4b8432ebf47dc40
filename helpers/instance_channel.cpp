#include "instance_channel.h"

#include "window_services.h"

#include <QDataStream>
#include <QEventLoop>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QtEndian>

namespace helpers {

namespace {

    // A request is one QDataStream-encoded QString, the file; the answer is this one byte.
    constexpr char acknowledgement = 'k';
    // A request longer than this is not a file name: the connection is dropped.
    constexpr qint64 largestRequest = 64 * 1024;

    constexpr QDataStream::Version streamVersion = QDataStream::Qt_6_0;

} // namespace

QString instanceChannelPath(const QString &programPath, const QString &runtimeFolder)
{
    if (runtimeFolder.isEmpty() || QFileInfo(runtimeFolder).isRelative())
        return {};
    QString path = instanceLockPath(programPath, runtimeFolder);
    path.chop(QStringLiteral(".lock").size());
    return path + QStringLiteral(".socket");
}

InstanceServer::InstanceServer(QObject *parent)
    : QObject(parent)
    , m_server(new QLocalServer(this))
{
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &InstanceServer::accept);
}

InstanceServer::~InstanceServer() = default;

bool InstanceServer::listen(const QString &socketPath)
{
    m_error.clear();
    // The caller holds the instance lock, so a socket found here belongs to an instance that has
    // ended without removing it.
    QLocalServer::removeServer(socketPath);
    if (m_server->listen(socketPath))
        return true;
    m_error =
        QStringLiteral("cannot listen at \"%1\": %2").arg(socketPath, m_server->errorString());
    return false;
}

void InstanceServer::accept()
{
    while (QLocalSocket *client = m_server->nextPendingConnection()) {
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QLocalSocket::readyRead, this, [this, client] { read(client); });
        // Bytes may have come with the connection.
        read(client);
    }
}

void InstanceServer::read(QLocalSocket *client)
{
    // The request starts with the string's length in bytes, big-endian; all ones for a null one.
    const QByteArray length = client->peek(4);
    const quint32 stated = length.size() < 4 ? 0 : qFromBigEndian<quint32>(length.constData());
    if (client->bytesAvailable() > largestRequest
        || (stated != 0xffffffffU && stated > largestRequest)) {
        client->abort();
        return;
    }
    QDataStream stream(client);
    stream.setVersion(streamVersion);
    stream.startTransaction();
    QString file;
    stream >> file;
    if (!stream.commitTransaction())
        return; // The rest is still on its way.
    client->write(&acknowledgement, 1);
    client->flush();
    client->disconnectFromServer();
    emit requested(file);
}

HandOver handOver(const QString &socketPath, const QString &file, std::chrono::milliseconds timeout)
{
    QLocalSocket socket;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    bool connected = false;
    bool finished = false;
    HandOver outcome = HandOver::NoAnswer;
    const auto finish = [&](HandOver result) {
        if (finished)
            return;
        finished = true;
        outcome = result;
        loop.quit();
    };
    const auto takeAnswer = [&] {
        if (socket.bytesAvailable() > 0 && socket.read(1) == QByteArray(1, acknowledgement))
            finish(HandOver::Delivered);
    };

    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] { finish(HandOver::NoAnswer); });
    QObject::connect(&socket, &QLocalSocket::connected, &loop, [&] {
        connected = true;
        QByteArray request;
        QDataStream stream(&request, QIODevice::WriteOnly);
        stream.setVersion(streamVersion);
        stream << file;
        socket.write(request);
    });
    QObject::connect(&socket, &QLocalSocket::readyRead, &loop, takeAnswer);
    QObject::connect(&socket, &QLocalSocket::errorOccurred, &loop, [&] {
        // The answer may have come just before the instance closed the connection.
        takeAnswer();
        finish(connected ? HandOver::NoAnswer : HandOver::NoInstance);
    });

    deadline.start(timeout);
    socket.connectToServer(socketPath);
    if (!finished)
        loop.exec();
    socket.abort();
    return outcome;
}

} // namespace helpers

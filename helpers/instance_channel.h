#pragma once

// The channel through which a later start of the program reaches the running instance: it hands
// over its file argument and asks the running instance to bring its window forward. The channel is
// a local socket in the user's runtime folder, beside the instance lock; the lock alone decides
// which instance runs, the channel only carries the request.

#include <QObject>
#include <QString>

#include <chrono>

class QLocalServer;
class QLocalSocket;

namespace helpers {

// The channel's socket for the program at `programPath` in `runtimeFolder`: the name of the
// instance lock (see instanceLockPath()) with ".socket" for ".lock", so each installed copy of the
// program has its own. Empty, for no channel, when `runtimeFolder` is empty or relative: a socket
// elsewhere, such as in the shared temporary folder, could be reached by other users.
QString instanceChannelPath(const QString &programPath, const QString &runtimeFolder);

// How long a later start waits for the running instance to take its request.
constexpr std::chrono::milliseconds handOverTimeout { 1000 };

// The running instance's end of the channel.
class InstanceServer : public QObject
{
    Q_OBJECT

public:
    explicit InstanceServer(QObject *parent = nullptr);
    ~InstanceServer() override;

    // Listens at `socketPath`, first removing a socket that an instance which has ended left there.
    // Only the holder of the instance lock may call it. Only the user can connect. Returns false,
    // with error() saying why, when the socket cannot be made.
    bool listen(const QString &socketPath);
    QString error() const { return m_error; }

signals:
    // A later start asked this instance to come forward. `file` is the absolute path of the file it
    // was started with, empty when it had none. A request that comes while this instance is busy
    // is carried out once it is free again, even when its sender has given up waiting.
    void requested(const QString &file);

private:
    void accept();
    void read(QLocalSocket *client);

    QLocalServer *m_server = nullptr;
    QString m_error;
};

// What became of a hand-over.
enum class HandOver {
    // The running instance took the request.
    Delivered,
    // Nothing listens at the socket.
    NoInstance,
    // Something listens but did not take the request in time.
    NoAnswer,
};

// Hands `file` (an absolute path, or empty for none) to the instance listening at `socketPath`,
// with the request to come forward, and waits for it to take the request, at most `timeout`. Runs a
// local event loop meanwhile.
HandOver handOver(
    const QString &socketPath, const QString &file, std::chrono::milliseconds timeout);

} // namespace helpers

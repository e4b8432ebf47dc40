// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The channel through which a later start of the program reaches the running instance: it hands
// over its file argument and asks the running instance to bring its window forward. The channel is
// a local socket in the user's private runtime folder, beside the instance lock; the lock alone
// decides which instance runs, the channel only carries the request.

#include <QObject>
#include <QString>

#include <chrono>

class QLocalServer;
class QLocalSocket;
class QTimer;

namespace helpers {

// The folder for the instance lock and the channel: private to the user, so that no other user can
// hold the lock, reach the channel or make the folder first.
struct RuntimeFolder
{
    // The folder's absolute path; empty when none could be had.
    QString path;
    // Why `runtimeDirectory` was passed over, or why there is no folder at all; empty when
    // `runtimeDirectory` was taken.
    QString note;
};

// Picks the runtime folder. `runtimeDirectory` (the value of XDG_RUNTIME_DIR) is taken when it is
// an absolute path to a folder of the user's own with no access for group or others. Otherwise
// `fallback`, an absolute path in a folder only the user can write (see runtimeFallback()), is
// made with mode 0700 when missing and taken when it then passes the same check; it is never
// followed through a symbolic link. When neither passes, the path is empty and the note says why.
RuntimeFolder privateRuntimeFolder(const QString &runtimeDirectory, const QString &fallback);

// The fallback runtime folder: "tonvare-runtime" in the user's cache folder `cacheFolder`
// (XDG_CACHE_HOME, or ~/.cache), which other users cannot write; empty when `cacheFolder` is empty
// or relative.
QString runtimeFallback(const QString &cacheFolder);

// The channel's socket for the program at `programPath` in `runtimeFolder`: the name of the
// instance lock (see instanceLockPath()) with ".socket" for ".lock", so each installed copy of the
// program has its own. Empty, for no channel, when `runtimeFolder` is empty or relative: a socket
// elsewhere, such as in the shared temporary folder, could be reached by other users.
QString instanceChannelPath(const QString &programPath, const QString &runtimeFolder);

// How long a later start waits for the running instance to take its request. Longer than a
// connection's deadline, so that a start queued behind connections that send nothing is still
// served.
constexpr std::chrono::milliseconds handOverTimeout { 5000 };
// How long the running instance gives a connection to send its request before dropping it.
constexpr std::chrono::milliseconds connectionDeadline { 2000 };
// How many connections the running instance serves at once. As many more wait in its queue, and
// any others in the system's, where they hold no descriptor of the program: connections never
// take more than twice this many descriptors.
constexpr int largestOpenConnections = 32;

// The running instance's end of the channel.
class InstanceServer : public QObject
{
    Q_OBJECT

public:
    explicit InstanceServer(QObject *parent = nullptr);
    ~InstanceServer() override;

    // Listens at `socketPath`, first removing a socket that an instance which has ended left there.
    // Only the holder of the instance lock may call it. Only the user can connect. Returns false,
    // with error() saying why, when the socket cannot be made. Should the server stop listening
    // later (a connection it could not take, at the limit of open files, closes it), it listens
    // again at the same path within a second.
    bool listen(const QString &socketPath);
    QString error() const { return m_error; }
    bool isListening() const;
    // The connections held open now: never more than largestOpenConnections.
    int openConnections() const { return m_openConnections; }

signals:
    // A later start asked this instance to come forward. `file` is the absolute path of the file it
    // was started with, empty when it had none. Emitted once the request has been acknowledged.
    void requested(const QString &file);

private:
    void accept();
    void read(QLocalSocket *client);
    void listenAgain();

    QLocalServer *m_server = nullptr;
    QTimer *m_watch = nullptr;
    QString m_socketPath;
    QString m_error;
    int m_openConnections = 0;
    // Whether listening again has failed since the server was found closed.
    bool m_closed = false;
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

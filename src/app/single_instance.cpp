/*
 * Keeps one listening process per user and session: a later start connects to it, sends one word
 * and ends. A start first looks for a listener, then takes the instance lock, and listens only
 * while holding it. The lock and the ownership flag stay with the guard until close(). On the
 * listening side a connection is read once, may run the show handler, and is then closed.
 */
#include "app/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>

#include "core/install/meta.h"
#include "platform/environment.h"
#include "platform/instance_lock.h"

namespace corvane::app {
namespace {

std::string environment_or_empty(const std::string& name) {
    return platform::get_environment_variable(name).value_or(std::string());
}

QString already_starting_message() {
    return QString::fromUtf8(meta::APP_NAME.data(), static_cast<qsizetype>(meta::APP_NAME.size())) +
           QStringLiteral(" is already starting. Please wait a moment and try again.");
}

}  // namespace

QString server_name_for(const std::string& login_name, const std::string& user_domain,
                        const std::string& session_name) {
    // The separators keep shifted inputs apart: "ab" and "c" join as "ab|c|", "a" and "bc" as
    // "a|bc|".
    const std::string joined = login_name + "|" + user_domain + "|" + session_name;
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(joined), QCryptographicHash::Sha256)
            .toHex();
    // 36 characters whatever the inputs: 15 of prefix, the dash and 20 digits. Unix socket paths
    // are limited to about 100 bytes, folder included.
    return QString::fromLatin1(SERVER_PREFIX) + QLatin1Char('-') +
           QString::fromLatin1(digest.left(20));
}

QString default_server_name() {
    std::string login;
    try {
        login = platform::current_user_login_name();
    } catch (const std::exception&) {
        // Without a login name the per-user runtime folder still keeps other
        // users out; the name is then shared by this user's sessions only.
        login.clear();
    }
    return server_name_for(login, environment_or_empty("USERDOMAIN"),
                           environment_or_empty("SESSIONNAME"));
}

QString server_address(const QString& server_name) {
#ifdef _WIN32
    return server_name;
#else
    const std::string folder = platform::runtime_folder();
    return QDir(QString::fromStdString(folder)).filePath(server_name);
#endif
}

SingleInstanceGuard::SingleInstanceGuard(std::optional<QString> server_name, QObject* parent)
    : QObject(parent),
      server_name_(server_name ? *server_name : default_server_name()),
      _server(new QLocalServer(this)) {
    // The option takes effect when listening starts, so it is set before any listen() call.
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(_server, &QLocalServer::newConnection, this, &SingleInstanceGuard::_accept_connections);
}

SingleInstanceGuard::~SingleInstanceGuard() {
    close();
}

bool SingleInstanceGuard::acquire_or_notify(bool show_existing) {
    // Worked out once. If the lookup throws, the address stays empty and the next call tries
    // again.
    if (address_.isEmpty()) {
        try {
            address_ = server_address(server_name_);
        } catch (const std::exception& error) {
            throw InstanceError(error.what());
        }
    }
    if (_notify_existing(show_existing)) {
        return false;
    }
    std::unique_ptr<platform::InstanceLock> lock;
    try {
        // Kept in a local until listening succeeds, so a return or throw before that destroys the
        // lock.
        lock = std::make_unique<platform::InstanceLock>(server_name_.toStdString());
    } catch (const std::exception& error) {
        throw InstanceError(error.what());
    }
    if (!lock->acquired()) {
        // Another start holds the name and is about to listen.
        if (_notify_existing(show_existing)) {
            return false;
        }
        throw InstanceError(already_starting_message().toStdString());
    }
    // Holding the lock, any server left under the name is stale.
    QLocalServer::removeServer(address_);
    if (_server->listen(address_)) {
        lock_ = std::move(lock);
        _owns_server = true;
        return true;
    }
    // Listening failed although the lock was held: give it up, then look one last time for a
    // listener.
    lock.reset();
    if (_notify_existing(show_existing)) {
        return false;
    }
    throw InstanceError(already_starting_message().toStdString());
}

void SingleInstanceGuard::set_show_handler(std::function<void()> handler) {
    _show_existing = std::move(handler);
}

void SingleInstanceGuard::close() {
    // The order matters: the lock goes last, so that no other start can take it and create its
    // socket just before removeServer() would delete that socket.
    _server->close();
    // A start that never listened must not remove the running instance's socket. Clearing the flag
    // makes a second close(), as from the destructor, skip this.
    if (_owns_server) {
        QLocalServer::removeServer(address_);
        _owns_server = false;
    }
    lock_.reset();
}

bool SingleInstanceGuard::_notify_existing(bool show_existing) {
    QLocalSocket socket;
    socket.connectToServer(address_);
    // Connecting and writing wait up to 350 ms each. Once connected the result is true whatever
    // the write does, since a listener is there.
    if (!socket.waitForConnected(NOTIFY_TIMEOUT_MS)) {
        return false;
    }
    socket.write(show_existing ? SHOW_COMMAND : QUIET_COMMAND);
    socket.flush();
    socket.waitForBytesWritten(NOTIFY_TIMEOUT_MS);
    socket.disconnectFromServer();
    return true;
}

void SingleInstanceGuard::_accept_connections() {
    while (_server->hasPendingConnections()) {
        QLocalSocket* socket = _server->nextPendingConnection();
        if (socket == nullptr) {
            break;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { _read_command(socket); });
        // A client that goes away without a command must not leave the socket behind.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // The command may have arrived before readyRead was connected, and then no signal would
        // announce it.
        if (socket->bytesAvailable() > 0) {
            _read_command(socket);
        }
    }
}

void SingleInstanceGuard::_read_command(QLocalSocket* socket) {
    const QByteArray command = socket->readAll();
    // Drops only the readyRead connection to the guard, so a command is handled once; the socket's
    // own deleteLater connection stays.
    socket->disconnect(this);
    if (command == SHOW_COMMAND && _show_existing) {
        try {
            _show_existing();
        } catch (const std::exception&) {
            // Showing the window is best effort; the guard keeps serving.
        }
    }
    socket->disconnectFromServer();
    socket->deleteLater();
}

}  // namespace corvane::app

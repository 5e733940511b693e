#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QLocalSocket;

namespace corvane::platform {
class InstanceLock;
}

namespace corvane::app {

inline constexpr const char* SERVER_PREFIX = "palisor-corvane";
inline constexpr const char* SHOW_COMMAND = "show";
inline constexpr const char* QUIET_COMMAND = "quiet";
inline constexpr int NOTIFY_TIMEOUT_MS = 350;

class InstanceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "palisor-corvane-" and the first 20 hex digits of SHA-256 over
// "login|USERDOMAIN|SESSIONNAME" (unset variables count as empty).
QString server_name_for(const std::string& login_name, const std::string& user_domain,
                        const std::string& session_name);

// The name for the current user and session.
QString default_server_name();

// Where the server's name lives: a bare name on Windows (the named pipe
// namespace), a socket path inside the user's private runtime folder elsewhere.
QString server_address(const QString& server_name);

// One running instance per user and session. A later start hands its
// command ("show" or "quiet") to the running one and ends.
class SingleInstanceGuard : public QObject {
    Q_OBJECT
public:
    explicit SingleInstanceGuard(std::optional<QString> server_name = std::nullopt,
                                 QObject* parent = nullptr);
    ~SingleInstanceGuard() override;

    // True: this is the running instance now. False: a running instance was
    // told and this one should end. Throws InstanceError when neither holds.
    bool acquire_or_notify(bool show_existing);

    void set_show_handler(std::function<void()> handler);

    const QString& server_name() const { return server_name_; }
    bool owns_server() const { return _owns_server; }

public slots:
    // Stops listening; frees the name when this instance owned it.
    void close();

private slots:
    void _accept_connections();

private:
    bool _notify_existing(bool show_existing);
    void _read_command(QLocalSocket* socket);

    QString server_name_;
    QString address_;
    QLocalServer* _server;
    std::function<void()> _show_existing;
    bool _owns_server = false;
    // Decides which start owns the name; listening alone is not exclusive.
    std::unique_ptr<platform::InstanceLock> lock_;
};

}  // namespace corvane::app

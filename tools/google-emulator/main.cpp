// Runs the Google emulator as a process for demos and benchmarks.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "google_emulator.h"
#include "manifest_server.h"

namespace {

// Printed to stderr both for --help and after a bad option, so stdout carries nothing but the
// status lines of a running emulator.
void usage() {
    std::cerr << "usage: google-emulator [--port N] [--host H] [--email E] [--name N]\n"
                 "                       [--token-lifetime SECONDS] [--deny]\n"
                 "                       [--client-file CLIENT.json] [--state-dir DIR]\n"
                 "                       [--picker-chooser]\n"
                 "                       [--update-manifest CERT.pem KEY.pem]\n";
}

// Parses text as a non-negative decimal int for the option named in the error. stoi stops at the
// first character it cannot use, so used is compared with the text's length: "80x" gives value 80
// but used 2 against a size of 3, and is refused. A number too large for int makes stoi throw,
// which leaves used at 0 and ends in the same message.
int whole_number(const std::string& text, const char* option) {
    std::size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || value < 0) {
        throw std::invalid_argument(std::string("The value of ") + option +
                                    " must be a whole number: " + text);
    }
    return value;
}

struct RegisteredClient {
    std::string id;
    std::string secret;
};

// The OAuth client of an installed-application client file ({"installed": {...}}).
RegisteredClient read_client_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::invalid_argument("The client file cannot be read: " + path);
    try {
        // The parsed document is a temporary; auto copies the "installed" object out of it, so the
        // reads below do not refer to a destroyed value.
        const auto installed = nlohmann::json::parse(in).at("installed");
        return {installed.at("client_id").get<std::string>(),
                installed.at("client_secret").get<std::string>()};
    } catch (const nlohmann::json::exception& error) {
        // Malformed JSON, a missing key and a value that is not a string all arrive here, and
        // leave as the exception type that main's option errors use.
        throw std::invalid_argument("The client file " + path +
                                    " is not an installed-application "
                                    "client file: " +
                                    error.what());
    }
}

}  // namespace

// Exit codes: 0 after --help or a normal stop, 1 when setting up, running or saving fails, 2 for
// bad options. Client files are read while options are parsed, so an unreadable one also gives 2.
int main(int argc, char** argv) {
    corvane::emulator::GoogleEmulator::Options options;
    std::vector<RegisteredClient> clients;
    std::string state_dir;
    std::vector<std::string> manifest;  // certificate, key
    try {
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            // Advances the loop's own index, so the value is not read again as an option. The next
            // argument is taken whatever it looks like: "--host --deny" sets the host to "--deny".
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value.");
                return argv[++i];
            };
            if (arg == "--port") {
                options.port = whole_number(value(), "--port");
            } else if (arg == "--host") {
                options.host = value();
            } else if (arg == "--email") {
                options.email = value();
            } else if (arg == "--name") {
                options.display_name = value();
            } else if (arg == "--token-lifetime") {
                options.access_token_lifetime_seconds = whole_number(value(), "--token-lifetime");
            } else if (arg == "--client-file") {
                clients.push_back(read_client_file(value()));
            } else if (arg == "--state-dir") {
                state_dir = value();
            } else if (arg == "--picker-chooser") {
                options.picker_chooser = true;
            } else if (arg == "--update-manifest") {
                // A braced list evaluates its elements from left to right, so the first call takes
                // the certificate and the second the key.
                manifest = {value(), value()};
            } else if (arg == "--deny") {
                options.deny_consent = true;
            } else if (arg == "--help" || arg == "-h") {
                usage();
                return 0;
            } else {
                throw std::invalid_argument("Unknown option: " + arg);
            }
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        usage();
        return 2;
    }

    // Block the stop signals before any thread starts, then wait for them here.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // New threads inherit this mask. Without it, a signal could be delivered to a server thread
    // and end the process before the state is saved. One that arrives during startup stays pending
    // until sigwait takes it.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        corvane::emulator::GoogleEmulator emulator(options);
        // Loading comes before start, so no request sees the state from before the load. A folder
        // without state returns false and the run begins fresh; a damaged one throws, which skips
        // the save at the end and leaves its files as they were.
        if (!state_dir.empty() && emulator.load_state(state_dir)) {
            std::cout << "google-emulator loaded its state from " << state_dir << std::endl;
        }
        // Once a client is registered, only registered clients are accepted.
        for (const auto& client : clients) emulator.register_client(client.id, client.secret);
        std::unique_ptr<corvane::emulator::ManifestServer> manifest_server;
        if (!manifest.empty()) {
            // The version of the build the emulator belongs to, so its
            // program finds itself up to date.
            manifest_server = std::make_unique<corvane::emulator::ManifestServer>(
                CORVANE_BUILD_VERSION, manifest[0], manifest[1]);
            std::cout << "google-emulator update manifest at " << manifest_server->manifest_url()
                      << std::endl;
        }
        emulator.start();
        // With port 0 the real port is chosen on starting, so the address is printed afterwards.
        // endl flushes, which lets a process reading through a pipe see it at once.
        std::cout << "google-emulator listening on " << emulator.base_url() << std::endl;
        int received = 0;
        sigwait(&stop_signals, &received);
        emulator.stop();
        manifest_server.reset();
        // Saved only after the emulator's threads are joined, so no request can change the state
        // while it is being written.
        if (!state_dir.empty()) emulator.save_state(state_dir);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}

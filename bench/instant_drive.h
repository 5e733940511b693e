#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/drive/drive_client_interface.h"

namespace corvane::bench {

// A Drive client without latency: folders are named after their path, files
// after their local path, and the time its uploads take is summed up so a
// benchmark can tell the engine's share from the client's.
class InstantDrive : public DriveClientInterface {
public:
    bool connected() const override { return true; }
    std::string ensure_folder_path(const std::string& path, const std::string& parent,
                                   std::stop_token) override {
        return parent + "/" + path;
    }
    std::string ensure_folder(const std::string& name, const std::string& parent,
                              std::stop_token) override {
        return parent + "/" + name;
    }
    std::string upload(const std::string& path, const std::string& parent,
                       const std::optional<std::string>& existing, std::stop_token) override {
        const auto start = std::chrono::steady_clock::now();
        std::string id = store(path, parent, existing);
        spent += std::chrono::steady_clock::now() - start;
        return id;
    }
    // Its sessions end within the call, so one kept earlier never began. The
    // journal's writes count as the client's time, as in the real client.
    std::string upload_with_journal(const std::string& path, const std::string& parent,
                                    const std::optional<std::string>& existing,
                                    UploadJournal& journal, std::stop_token) override {
        const auto start = std::chrono::steady_clock::now();
        if (journal.kept()) journal.forget();
        journal.keep({"session:" + path, {}});
        std::string id = store(path, parent, existing);
        spent += std::chrono::steady_clock::now() - start;
        return id;
    }
    std::vector<DriveFileEntry> list_files(const std::string& parent, std::stop_token) override {
        const auto found = files_.find(parent);
        return found == files_.end() ? std::vector<DriveFileEntry>{} : found->second;
    }

    int uploads = 0;
    std::chrono::steady_clock::duration spent{};

private:
    std::string store(const std::string& path, const std::string& parent,
                      const std::optional<std::string>& existing) {
        ++uploads;
        if (existing) return *existing;
        files_[parent].push_back({"id:" + path, path.substr(path.find_last_of("/\\") + 1)});
        return files_[parent].back().id;
    }

    std::map<std::string, std::vector<DriveFileEntry>> files_;
};

}  // namespace corvane::bench

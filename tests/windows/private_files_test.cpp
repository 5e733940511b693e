#include <windows.h>
// aclapi.h after windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/private_files.h"
#include "platform/system_error.h"
#include "windows_test_support.h"

namespace corvane::platform {
namespace {

TEST(PrivateFiles, CreatesFoldersAndNeverWritesOverAnExistingFile) {
    testing::TemporaryFolder folder;
    const std::string deep = testing::utf8((folder.path() / L"a" / L"b").wstring());
    create_private_folder(deep);
    EXPECT_TRUE(std::filesystem::is_directory(folder.path() / L"a" / L"b"));
    const std::string file = deep + "\\token.tmp";
    write_new_private_file(file, "secret");
    EXPECT_THROW(write_new_private_file(file, "other"), SystemError);
    EXPECT_EQ(std::filesystem::file_size(folder.path() / L"a" / L"b" / L"token.tmp"), 6u);
    ensure_private_file(file);
    EXPECT_EQ(std::filesystem::file_size(folder.path() / L"a" / L"b" / L"token.tmp"), 6u);
}

// Gives `folder` the well-known owner `owner_sid`; false when this process
// may not (a real Windows needs the restore privilege for that).
bool give_folder_to(const std::filesystem::path& folder, const wchar_t* owner_sid) {
    PSID owner = nullptr;
    if (!ConvertStringSidToSidW(owner_sid, &owner)) return false;
    std::wstring name = folder.wstring();
    const DWORD result = SetNamedSecurityInfoW(
        name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr, nullptr, nullptr);
    LocalFree(owner);
    if (result != ERROR_SUCCESS) return false;
    // Wine answers success but keeps no owner it was given.
    PSID kept = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    bool same = false;
    PSID wanted = nullptr;
    if (GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &kept,
                              nullptr, nullptr, nullptr, &descriptor) == ERROR_SUCCESS &&
        ConvertStringSidToSidW(owner_sid, &wanted)) {
        same = EqualSid(kept, wanted);
    }
    if (wanted != nullptr) LocalFree(wanted);
    if (descriptor != nullptr) LocalFree(descriptor);
    return same;
}

TEST(PrivateFiles, ALinkedDataFolderIsFollowedOnlyToAFolderOfTheUser) {
    testing::TemporaryFolder folder;
    const auto ours = folder.path() / L"ours";
    const auto theirs = folder.path() / L"theirs";
    std::filesystem::create_directories(ours);
    std::filesystem::create_directories(theirs);
    const auto to_ours = folder.path() / L"to-ours";
    if (!CreateSymbolicLinkW(to_ours.c_str(), ours.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY)) {
        GTEST_SKIP() << "this process may not make symbolic links (error " << GetLastError() << ")";
    }
    ASSERT_NE(GetFileAttributesW(to_ours.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_NO_THROW(create_private_folder(testing::utf8(to_ours.wstring())));

    // A folder of another user: one given to the local service account,
    // where this process may do that and the file system keeps it (Wine
    // names every folder's owner as the user who asks).
    if (!give_folder_to(theirs, L"S-1-5-19")) {
        GTEST_SKIP() << "no folder of another user: this process may not give a folder to "
                        "another owner, or the file system keeps none";
    }
    const auto to_theirs = folder.path() / L"to-theirs";
    ASSERT_TRUE(
        CreateSymbolicLinkW(to_theirs.c_str(), theirs.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY));
    try {
        create_private_folder(testing::utf8(to_theirs.wstring()));
        ADD_FAILURE() << "a link to another user's folder was followed";
    } catch (const SystemError& error) {
        EXPECT_NE(std::string(error.what()).find("is a link to a folder of another user"),
                  std::string::npos)
            << error.what();
    }
}

}  // namespace
}  // namespace corvane::platform

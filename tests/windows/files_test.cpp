// The chat store's disk on Windows, against the real file system (Wine's here): what is saved is read back
// byte for byte, a save that fails or is cut short leaves the old file whole and nothing beside it, and a
// file set aside never takes a name that was in use.

#include "platform/win32/files.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "child_process.hpp"
#include "support/win32/handle.hpp"
#include "support/win32/text.hpp"
#include "support/win32/user_sid.hpp"

namespace kiru::win32 {
namespace {

namespace fs = std::filesystem;

// A fresh folder of the test's own under the system's temporary folder, removed afterwards.
class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH + 1];
        ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::path(temp) /
               (L"kiru-files-" + to_wide(info->name()) + L"-" + std::to_wstring(GetCurrentProcessId()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    static void write_plain(const fs::path& file, std::string_view bytes) {
        UniqueHandle h(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        ASSERT_TRUE(h) << system_text(GetLastError());
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
        ASSERT_EQ(written, bytes.size());
    }
    std::string read(const fs::path& file) {
        auto text = files_.read_whole_file(file, 0);
        EXPECT_TRUE(text) << text.error();
        EXPECT_TRUE(text && *text);
        return text && *text ? **text : std::string();
    }
    std::set<std::wstring> names() const {
        std::set<std::wstring> out;
        for (const auto& entry : fs::directory_iterator(dir_)) out.insert(entry.path().filename().native());
        return out;
    }
    Status save(const fs::path& file, std::string_view bytes) {
        return files_.replace_atomically(file, [&](platform::FileSink& sink) {
            sink.write(bytes);
            return Status::success();
        });
    }

    Files files_;
    fs::path dir_;
};

std::string every_byte(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

TEST_F(FilesTest, WhatIsSavedIsReadBackByteForByteUnderANonAsciiName) {
    const fs::path folder = dir_ / L"Данные" / L"com.kiru.desktop";
    ASSERT_TRUE(files_.make_private_folders(folder));
    ASSERT_TRUE(files_.make_private_folders(folder));  // there already: nothing to do
    const fs::path file = folder / L"chats.json";

    // Bigger than one write, with CR, LF and NUL bytes that a text mode would change.
    const std::string big = every_byte(5 * 1024 * 1024 + 3) + "\r\n\n\r\0";
    ASSERT_TRUE(files_.replace_atomically(file, [&](platform::FileSink& sink) {
        for (std::size_t at = 0; at < big.size(); at += 1 << 20)
            sink.write(std::string_view(big).substr(at, 1 << 20));
        return Status::success();
    }));
    auto back = files_.read_whole_file(file, 4096);
    ASSERT_TRUE(back) << back.error();
    ASSERT_TRUE(*back);
    EXPECT_TRUE(**back == big);
    EXPECT_GE((*back)->capacity() - (*back)->size(), 4096u);

    // A shorter file replaces a longer one whole: nothing of the old tail remains.
    ASSERT_TRUE(save(file, "[]\n"));
    EXPECT_EQ(read(file), "[]\n");
    ASSERT_TRUE(save(file, ""));
    EXPECT_EQ(read(file), "");
    std::set<std::wstring> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().native());
    EXPECT_EQ(left, std::set<std::wstring>{L"chats.json"});
}

TEST_F(FilesTest, AFailedSaveLeavesTheOldFileAndNothingBesideIt) {
    const fs::path file = dir_ / L"chats.json";
    write_plain(file, "old chats");

    // The producer's own failure, after it wrote part of the new file.
    Status failed = files_.replace_atomically(file, [](platform::FileSink& sink) {
        sink.write("half of the new");
        return Status(make_error("the list could not be written"));
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "the list could not be written");
    EXPECT_EQ(read(file), "old chats");
    EXPECT_EQ(names(), std::set<std::wstring>{L"chats.json"});

    // A file in a folder that is not there cannot even be started.
    Status no_folder = save(dir_ / L"missing" / L"chats.json", "new");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(
        no_folder.error().rfind("cannot create a file in " + to_utf8((dir_ / L"missing").native()) + ": ", 0),
        0u)
        << no_folder.error();

    // A folder in the file's place cannot be replaced, and stays as it was.
    fs::create_directory(dir_ / L"folder.json");
    Status over_folder = save(dir_ / L"folder.json", "new");
    ASSERT_FALSE(over_folder);
    EXPECT_EQ(
        over_folder.error().rfind("cannot replace " + to_utf8((dir_ / L"folder.json").native()) + ": ", 0),
        0u)
        << over_folder.error();
    EXPECT_TRUE(fs::is_directory(dir_ / L"folder.json"));
    EXPECT_EQ(names(), (std::set<std::wstring>{L"chats.json", L"folder.json"}));
}

TEST_F(FilesTest, ReadingTellsNothingThereFromSomethingUnreadable) {
    auto missing = files_.read_whole_file(dir_ / L"chats.json", 0);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(*missing);
    auto missing_folder = files_.read_whole_file(dir_ / L"no" / L"chats.json", 0);
    ASSERT_TRUE(missing_folder) << missing_folder.error();
    EXPECT_FALSE(*missing_folder);

    fs::create_directory(dir_ / L"chats.json");
    auto folder = files_.read_whole_file(dir_ / L"chats.json", 0);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(),
              "cannot read " + to_utf8((dir_ / L"chats.json").native()) + ": not a regular file");
}

TEST_F(FilesTest, LeftoversOfThisFileAloneAreRemoved) {
    const fs::path file = dir_ / L"chats.json";
    write_plain(file, "chats");
    for (const wchar_t* name : {L"chats.json.tmp-0000abcd0001", L"chats.json.tmp-x", L"other.json.tmp-0001",
                                L"chats.json.unreadable-20260101T000000Z", L"chats.jsonXtmp-1"})
        write_plain(dir_ / name, "x");
    files_.remove_leftovers(file);
    EXPECT_EQ(names(),
              (std::set<std::wstring>{L"chats.json", L"other.json.tmp-0001",
                                      L"chats.json.unreadable-20260101T000000Z", L"chats.jsonXtmp-1"}));
    files_.remove_leftovers(dir_ / L"nowhere" / L"chats.json");  // no folder: nothing to do, no failure
}

std::wstring stamp_at(ULONGLONG seconds_from_now) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER t{};
    t.LowPart = now.dwLowDateTime;
    t.HighPart = now.dwHighDateTime;
    t.QuadPart += seconds_from_now * 10'000'000ULL;
    FILETIME later{t.LowPart, t.HighPart};
    SYSTEMTIME utc{};
    FileTimeToSystemTime(&later, &utc);
    wchar_t stamp[32];
    std::swprintf(stamp, 32, L"%04u%02u%02uT%02u%02u%02uZ", utc.wYear, utc.wMonth, utc.wDay, utc.wHour,
                  utc.wMinute, utc.wSecond);
    return stamp;
}

TEST_F(FilesTest, AFileSetAsideTakesANameNoFileHad) {
    const fs::path file = dir_ / L"chats.json";
    write_plain(file, "unreadable chats");
    // The names of this second and the next two are taken, with and without "-2": the move must go past
    // them all and leave each one as it was.
    std::set<std::wstring> taken;
    for (ULONGLONG s = 0; s < 3; ++s) {
        const std::wstring base = L"chats.json.unreadable-" + stamp_at(s);
        for (const std::wstring& name : {base, base + L"-2"}) {
            write_plain(dir_ / name, "earlier");
            taken.insert(name);
        }
    }
    auto moved = files_.move_aside(file, "unreadable");
    ASSERT_TRUE(moved) << moved.error();
    const std::wstring name = moved->filename().native();
    EXPECT_TRUE(name.starts_with(L"chats.json.unreadable-")) << to_utf8(name);
    EXPECT_TRUE(name.ends_with(L"Z-3")) << to_utf8(name);
    EXPECT_EQ(moved->parent_path(), dir_);
    EXPECT_EQ(read(*moved), "unreadable chats");
    EXPECT_FALSE(fs::exists(file));
    for (const std::wstring& earlier : taken) EXPECT_EQ(read(dir_ / earlier), "earlier") << to_utf8(earlier);

    // With nothing in the way the first name is the plain one.
    write_plain(file, "again");
    const fs::path other = dir_ / L"settings.json";
    write_plain(other, "x");
    auto plain = files_.move_aside(other, "broken");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->filename().native().size(),
              std::wstring(L"settings.json.broken-20260101T000000Z").size());

    auto gone = files_.move_aside(dir_ / L"absent.json", "unreadable");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().rfind("cannot keep the unreadable file as ", 0), 0u) << gone.error();
}

struct Entry {
    std::wstring sid;
    ACCESS_MASK mask = 0;
    BYTE type = 0;
    BYTE flags = 0;
};
struct Dacl {
    bool protected_ = false;
    std::vector<Entry> entries;
};

// The descriptor's DACL as entries.
Dacl dacl_in(PSECURITY_DESCRIPTOR descriptor) {
    Dacl out;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    out.protected_ = (control & SE_DACL_PROTECTED) != 0;
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted);
    for (DWORD i = 0; present && acl && i < acl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(acl, i, &ace)) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        wchar_t* sid = nullptr;
        ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &sid);
        out.entries.push_back(
            {sid ? sid : L"", allowed->Mask, allowed->Header.AceType, allowed->Header.AceFlags});
        LocalFree(sid);
    }
    return out;
}

Dacl dacl_of(const fs::path& path) {
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return {};
    Dacl out = dacl_in(descriptor);
    LocalFree(descriptor);
    return out;
}

TEST_F(FilesTest, FoldersMadeAndFilesSavedAreTheUsersAlone) {
    auto user = current_user_sid();
    ASSERT_TRUE(user) << user.error();
    ASSERT_TRUE(user->starts_with(L"S-1-5-")) << to_utf8(*user);

    // What folders and files are created with: the user's full control and the system's, passed on to what
    // is made inside, and nothing inherited from above.
    auto security = PrivateSecurity::for_current_user();
    ASSERT_TRUE(security) << security.error();
    Dacl wanted = dacl_in(security->attributes()->lpSecurityDescriptor);
    EXPECT_TRUE(wanted.protected_);
    ASSERT_EQ(wanted.entries.size(), 2u);
    EXPECT_EQ(wanted.entries[0].sid, *user);
    EXPECT_EQ(wanted.entries[1].sid, L"S-1-5-18");  // LocalSystem
    for (const Entry& entry : wanted.entries) {
        EXPECT_EQ(entry.type, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(entry.mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
        EXPECT_EQ(entry.flags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    }

    // What the system made of it. Wine keeps no descriptor of its own for a file: it turns the DACL into Unix
    // permissions and reports those back, so only the outcome is compared: the user may do everything, and
    // nobody else (everyone, the users, the authenticated ones, the administrators) is let in.
    const fs::path outer = dir_ / L"a";
    const fs::path inner = outer / L"b";
    ASSERT_TRUE(files_.make_private_folders(inner));
    ASSERT_TRUE(save(inner / L"chats.json", "[]"));
    for (const fs::path& made : {outer, inner, inner / L"chats.json"}) {
        ACCESS_MASK user_may = 0;
        for (const Entry& entry : dacl_of(made).entries) {
            if (entry.type != ACCESS_ALLOWED_ACE_TYPE) continue;
            EXPECT_NE(entry.sid, L"S-1-1-0") << to_utf8(made.native());       // everyone
            EXPECT_NE(entry.sid, L"S-1-5-32-545") << to_utf8(made.native());  // users
            EXPECT_NE(entry.sid, L"S-1-5-11") << to_utf8(made.native());      // authenticated users
            EXPECT_NE(entry.sid, L"S-1-5-32-544") << to_utf8(made.native());  // administrators
            if (entry.sid == *user) user_may |= entry.mask;
        }
        EXPECT_EQ(user_may & FILE_ALL_ACCESS, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS))
            << to_utf8(made.native());
    }
}

TEST_F(FilesTest, TheDataHomeIsTheRoamingApplicationDataFolder) {
    auto home = files_.user_data_home();
    ASSERT_TRUE(home) << home.error();
    EXPECT_TRUE(home->is_absolute());
    EXPECT_TRUE(fs::is_directory(*home));
    wchar_t expected[MAX_PATH];
    ASSERT_TRUE(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, expected)));
    EXPECT_EQ(home->native(), expected);
}

TEST_F(FilesTest, ALinkIsKeptAndWhatItLeadsToIsReplaced) {
    const fs::path real_dir = dir_ / L"real";
    fs::create_directory(real_dir);
    const fs::path real = real_dir / L"chats.json";
    write_plain(real, "old");
    const fs::path link = dir_ / L"chats.json";
    // Relative to the link's own folder.
    // Wine 8 answers CreateSymbolicLinkW with success and makes nothing.
    const bool made =
        CreateSymbolicLinkW(link.c_str(), L"real\\chats.json", SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    const DWORD attributes = GetFileAttributesW(link.c_str());
    if (!made || attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        GTEST_SKIP() << "this system makes no symbolic links";
    auto target = files_.final_target(link);
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(*target, real);
    ASSERT_TRUE(save(link, "new"));
    EXPECT_TRUE(GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(read(real), "new");
    EXPECT_EQ(read(link), "new");
}

// --- a save cut short by the end of its process
// ---------------------------------------------------------------

// Runs this test program again as the child named by `test`, with `file` and the name of an event it sets.
UniqueHandle start_child(const std::string& test, const fs::path& file, const std::wstring& event) {
    SetEnvironmentVariableW(L"KIRU_TEST_FILE", file.c_str());
    SetEnvironmentVariableW(L"KIRU_TEST_EVENT", event.c_str());
    return testing::start_self(L"DISABLED_FilesChild." + to_wide(test));
}

std::wstring env(const wchar_t* name) {
    return testing::environment(name);
}

const std::string old_text(1'500'000, 'o');
const std::string new_text(1'000'000, 'n');

// The child: a save whose producer stops in the middle and waits to be killed.
TEST(DISABLED_FilesChild, StopsInTheMiddleOfASave) {
    UniqueHandle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, env(L"KIRU_TEST_EVENT").c_str()));
    ASSERT_TRUE(event);
    Files files;
    (void)files.replace_atomically(env(L"KIRU_TEST_FILE"), [&](platform::FileSink& sink) {
        sink.write(std::string_view(new_text).substr(0, new_text.size() / 2));
        SetEvent(event.get());
        WaitForSingleObject(GetCurrentProcess(), INFINITE);  // until the parent ends it
        return Status::success();
    });
}

// The child: saves the two texts in turn for as long as it lives, saying so after each save.
TEST(DISABLED_FilesChild, SavesForever) {
    UniqueHandle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, env(L"KIRU_TEST_EVENT").c_str()));
    ASSERT_TRUE(event);
    Files files;
    const fs::path file = env(L"KIRU_TEST_FILE");
    for (unsigned n = 0;; ++n) {
        const std::string& text = n % 2 ? old_text : new_text;
        Status saved = files.replace_atomically(file, [&](platform::FileSink& sink) {
            for (std::size_t at = 0; at < text.size(); at += 65536)
                sink.write(std::string_view(text).substr(at, 65536));
            return Status::success();
        });
        ASSERT_TRUE(saved) << saved.error();
        SetEvent(event.get());
    }
}

TEST_F(FilesTest, AProcessKilledWhileSavingLeavesAWholeFile) {
    const fs::path file = dir_ / L"chats.json";
    write_plain(file, old_text);
    const std::wstring event_name = L"Local\\kiru-files-test-" + std::to_wstring(GetCurrentProcessId());
    UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, event_name.c_str()));
    ASSERT_TRUE(event);

    // Killed inside the producer: the old file, and a temporary that the next start sweeps away.
    {
        UniqueHandle child = start_child("StopsInTheMiddleOfASave", file, event_name);
        ASSERT_TRUE(child) << system_text(GetLastError());
        HANDLE both[] = {event.get(), child.get()};
        ASSERT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0) << "the child ended first";
        ASSERT_TRUE(TerminateProcess(child.get(), 9));
        WaitForSingleObject(child.get(), INFINITE);
    }
    EXPECT_TRUE(read(file) == old_text);
    EXPECT_EQ(names().size(), 2u);
    files_.remove_leftovers(file);
    EXPECT_EQ(names(), std::set<std::wstring>{L"chats.json"});

    // Killed at whatever point the saves have reached after a few of them: one text or the other, whole.
    for (int round = 0; round < 8; ++round) {
        UniqueHandle child = start_child("SavesForever", file, event_name);
        ASSERT_TRUE(child) << system_text(GetLastError());
        for (int saves = 0; saves <= round % 3; ++saves) {
            HANDLE both[] = {event.get(), child.get()};
            ASSERT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0) << "the child ended";
        }
        ASSERT_TRUE(TerminateProcess(child.get(), 9));
        WaitForSingleObject(child.get(), INFINITE);
        const std::string now = read(file);
        EXPECT_TRUE(now == old_text || now == new_text)
            << "round " << round << ": " << now.size() << " bytes";
        files_.remove_leftovers(file);
        EXPECT_EQ(names(), std::set<std::wstring>{L"chats.json"}) << "round " << round;
    }
}

// The child of the full-disk test (tests/windows_e2e/test_files.py): KIRU_TEST_FILE is on a drive with less
// room than the new text needs, and holds the old one.
TEST(DISABLED_FilesChild, SavesOnAFullDisk) {
    Files files;
    const fs::path file = env(L"KIRU_TEST_FILE");
    auto before = files.read_whole_file(file, 0);
    ASSERT_TRUE(before && *before);
    const std::string big(8 * 1024 * 1024, 'x');
    Status saved = files.replace_atomically(file, [&](platform::FileSink& sink) {
        for (std::size_t at = 0; at < big.size(); at += 65536)
            sink.write(std::string_view(big).substr(at, 65536));
        return Status::success();
    });
    ASSERT_FALSE(saved);
    std::printf("save failed: %s\n", saved.error().c_str());
    EXPECT_EQ(saved.error().rfind("cannot write " + to_utf8(file.native()) + ".tmp-", 0), 0u)
        << saved.error();
    EXPECT_NE(saved.error().find(system_text(ERROR_DISK_FULL)), std::string::npos) << saved.error();
    auto after = files.read_whole_file(file, 0);
    ASSERT_TRUE(after && *after);
    EXPECT_TRUE(**after == **before);
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) entries += entry.is_regular_file();
    EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace kiru::win32

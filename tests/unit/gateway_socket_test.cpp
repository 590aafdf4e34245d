// The gateway's per-user socket: where it is, and how the gateway makes its folder. What Kiru refuses before
// connecting is tested with the relay (relay_test.cpp), against servers on the socket.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/posix/gateway_socket.hpp"

namespace {

using kiru::posix::gateway_socket;
using kiru::posix::make_socket_folder;

TEST(GatewaySocket, LivesInTheRuntimeFolderOrElseInAFolderOfTheUsersOwnUnderTmp) {
    struct Case {
        std::optional<std::string> runtime_dir;
        std::string folder;
    };
    const std::vector<Case> cases = {
        {"/run/user/1000", "/run/user/1000/kiru"},
        {"/run/user/1000//", "/run/user/1000/kiru"},
        {"/", "/kiru"},
        {std::nullopt, "/tmp/kiru-1000"},
        {"", "/tmp/kiru-1000"},
        {"run/user/1000", "/tmp/kiru-1000"},  // not absolute: not a runtime folder anyone made
    };
    for (const auto& c : cases) {
        auto place = gateway_socket(c.runtime_dir, 1000);
        ASSERT_TRUE(place) << place.error();
        EXPECT_EQ(place->folder, c.folder) << c.runtime_dir.value_or("(unset)");
        EXPECT_EQ(place->path, c.folder + "/gateway.sock");
    }
    EXPECT_EQ(gateway_socket(std::nullopt, 0)->path, "/tmp/kiru-0/gateway.sock");

    // sun_path holds 107 bytes and the closing zero.
    const std::string fits = "/" + std::string(107 - std::string("//kiru/gateway.sock").size(), 'r');
    EXPECT_TRUE(gateway_socket(fits, 1000));
    auto too_long = gateway_socket(fits + "r", 1000);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "the gateway's socket " + fits +
                                    "r/kiru/gateway.sock is longer than the 107 bytes "
                                    "a Unix socket's address holds; set XDG_RUNTIME_DIR to a shorter folder");
}

class SocketFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/kiru-socket-folder-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        runtime = name;
        place = *gateway_socket(runtime, ::geteuid());
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(runtime, ec);
    }
    mode_t mode_of(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    std::string runtime;
    kiru::posix::GatewaySocket place;
};

TEST_F(SocketFolder, IsMadeOnlyTheOwnerMayEnterWhateverTheUmask) {
    mode_t old = ::umask(0777);
    auto made = make_socket_folder(place, ::geteuid());
    ::umask(old);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(mode_of(place.folder), 0700u);
    // Made once, it is taken again as it is.
    ASSERT_TRUE(make_socket_folder(place, ::geteuid()));
    EXPECT_EQ(mode_of(place.folder), 0700u);
}

TEST_F(SocketFolder, AFolderOthersCouldUseIsRefusedAndLeftAsItWas) {
    struct Case {
        std::string name;
        std::function<void(const std::string& folder)> arrange;
        std::string says;  // after "<folder> "
        bool needs_root = false;
    };
    const std::vector<Case> cases = {
        {"open to all",
         [](const std::string& f) {
             ::mkdir(f.c_str(), 0700);
             ::chmod(f.c_str(), 0777);
         },
         "is open to other users (mode 0777)"},
        {"open to the group", [](const std::string& f) { ::mkdir(f.c_str(), 0750); },
         "is open to other users (mode 0750)"},
        {"another user's",
         [](const std::string& f) {
             ::mkdir(f.c_str(), 0700);
             ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
         },
         "belongs to another user (uid 65534)", true},
        {"a symbolic link to a private folder",
         [this](const std::string& f) {
             ::mkdir((runtime + "/elsewhere").c_str(), 0700);
             ASSERT_EQ(::symlink((runtime + "/elsewhere").c_str(), f.c_str()), 0);
         },
         "is a symbolic link, not a folder of kiru-gateway's own; remove it"},
        {"a file", [](const std::string& f) { std::ofstream(f) << "x"; }, "is not a folder; remove it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;
        std::filesystem::remove_all(runtime + "/elsewhere");
        std::filesystem::remove_all(place.folder);
        c.arrange(place.folder);
        const mode_t before = mode_of(place.folder);
        auto made = make_socket_folder(place, ::geteuid());
        ASSERT_FALSE(made);
        EXPECT_TRUE(made.error().starts_with(place.folder + " " + c.says)) << made.error();
        EXPECT_EQ(mode_of(place.folder), before);
    }

    // A runtime folder that is not there is not made: the session makes it.
    auto nowhere = *gateway_socket(runtime + "/gone", ::geteuid());
    auto made = make_socket_folder(nowhere, ::geteuid());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "cannot create " + runtime + "/gone/kiru: No such file or directory");
}

}  // namespace

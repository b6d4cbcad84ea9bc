// The update flow in real processes under Xvfb: an install that replaces the running program
// and restarts into the new version, and the menu's offer dialog answered like a user.

#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.hpp"
#include "test_service.hpp"
#include "update_server.hpp"

namespace fs = std::filesystem;
using vantrel::fw::test::run_program;
using vantrel::test_service::Reply;
using vantrel::test_service::TestService;
using vantrel::testing::UpdateServer;
namespace steps = vantrel::test_service;

namespace {

// An install of the stand-in over a copy of the host, in a folder of its own, after which the
// host restarts into the stand-in; `held_chat` is the address of a chat service whose stream the
// host holds open meanwhile. The host runs from a copy, so the install replaces the copy and
// not the build's file.
struct Restart {
    vantrel::fw::test::HostRun run;
    fs::path folder, program, report;
};

Restart install_and_restart(const std::string& held_chat = "") {
    UpdateServer server;
    const std::string standin = UpdateServer::read(STANDIN_PROGRAM);
    server.serve("2.0.0", server.sign(standin, "key"), standin);

    Restart restart;
    restart.folder = fs::temp_directory_path() / ("update_flow." + std::to_string(::getpid()));
    fs::create_directories(restart.folder);
    restart.program = restart.folder / "installed";
    fs::copy_file(FLOW_HOST_PROGRAM, restart.program, fs::copy_options::overwrite_existing);
    restart.report = restart.folder / "report";

    std::vector<std::string> args = {"install", server.endpoint(), server.pubkey(), server.ca_file()};
    if (!held_chat.empty()) args.push_back(held_chat);
    restart.run = run_program(restart.program.string(), args, {{"STANDIN_REPORT", restart.report.string()}});
    return restart;
}

TEST(UpdateFlow, InstallReplacesTheProgramAndRestartsIntoTheNewVersion) {
    auto restart = install_and_restart();
    EXPECT_EQ(restart.run.exit_code, 0) << restart.run.transcript();
    EXPECT_EQ(UpdateServer::read(restart.report), "standin 2.0.0\n") << restart.run.transcript();
    EXPECT_EQ(UpdateServer::read(restart.program), UpdateServer::read(STANDIN_PROGRAM));
    EXPECT_EQ(fs::status(restart.program).permissions(), fs::status(FLOW_HOST_PROGRAM).permissions());
    // Only the program file and the report are left: no temporary package stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(restart.folder), fs::directory_iterator{}), 2);
    fs::remove_all(restart.folder);
}

// The program the restart starts holds none of the old one's descriptors: not the connection of
// a chat stream held open across it, nor those of libcurl, GLib or the toolkit.
TEST(UpdateFlow, TheRestartedProgramHoldsNoDescriptorOfTheOldOne) {
    TestService service;
    ASSERT_TRUE(service.start());
    service.set_reply("POST", "/api/v1/chat", Reply::stream({steps::write("data: {}\n\n"), steps::hold()}));
    auto restart = install_and_restart(service.url());
    EXPECT_EQ(restart.run.exit_code, 0) << restart.run.transcript();
    EXPECT_EQ(service.requests().size(), 1u);  // the chat that was held
    EXPECT_EQ(UpdateServer::read(restart.report), "standin 2.0.0\n") << restart.run.transcript();
    fs::remove_all(restart.folder);
}

// The program, installed where the user may not write (a folder without write permission; the
// root user runs it without the capability that overrides permissions) or offered a package
// signed by a foreign key: the install fails, the program file stays as it was and the program
// keeps running to show the error. CTest runs this in a Turkish locale, whose system error
// texts the C library translates: the program's stay untranslated.
TEST(UpdateFlow, FailedInstallKeepsTheProgramAndShowsTheErrorDialog) {
    ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr) << "the locale of the environment is not installed";
    UpdateServer server;
    const std::string standin = UpdateServer::read(STANDIN_PROGRAM);
    struct Case {
        const char* name;
        const char* signing_key;
        bool writable_folder;
        const char* reason;
    } cases[] = {
        {"foreign key", "other", true, ""},
        {"unwritable folder", "key", false, "cannot create the package file beside the program: Permission denied"},
    };
    for (const auto& c : cases) {
        server.serve("2.0.0", server.sign(standin, c.signing_key), standin);
        const fs::path folder = fs::temp_directory_path() / ("update_flow_bad." + std::to_string(::getpid()));
        fs::create_directories(folder);
        const fs::path program = folder / "installed";
        fs::copy_file(FLOW_HOST_PROGRAM, program, fs::copy_options::overwrite_existing);
        if (!c.writable_folder) fs::permissions(folder, fs::perms::owner_write, fs::perm_options::remove);

        std::vector<std::string> args = {"install", server.endpoint(), server.pubkey(), server.ca_file()};
        std::string runner = program.string();
        if (!c.writable_folder && ::geteuid() == 0) {
            args.insert(args.begin(), {"--bounding-set=-dac_override", program.string()});
            runner = "/usr/bin/setpriv";
        }
        auto run = run_program(runner, args);
        EXPECT_EQ(run.exit_code, 3) << c.name << "\n" << run.transcript();
        ASSERT_EQ(run.lines.size(), 1u) << c.name << "\n" << run.transcript();
        EXPECT_TRUE(run.lines[0].starts_with("更新失败（未改动当前版本）：")) << run.lines[0];
        EXPECT_TRUE(run.lines[0].ends_with(c.reason)) << run.lines[0];
        EXPECT_EQ(UpdateServer::read(program), UpdateServer::read(FLOW_HOST_PROGRAM)) << c.name;
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 1) << c.name;
        fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
        fs::remove_all(folder);
    }
}

TEST(UpdateFlow, RefusingAnOfferEndsTheProgramOnlyWhenTheUpdateIsForced) {
    struct Case {
        const char* kind;
        const char* answer;
        int exit_code;  // 7: the host was still running after the answer
    } cases[] = {
        {"forced", "cancel", 0},
        {"forced", "close", 0},
        {"plain", "cancel", 7},
    };
    for (const auto& c : cases) {
        auto run = run_program(FLOW_HOST_PROGRAM, {"offer", c.kind, c.answer});
        EXPECT_EQ(run.exit_code, c.exit_code) << c.kind << " " << c.answer << "\n" << run.transcript();
    }
}

TEST(UpdateFlow, AcceptingAnOfferStartsTheInstallTask) {
    // Nothing was recorded as pending here, so the install reports that in its error dialog.
    auto run = run_program(FLOW_HOST_PROGRAM, {"offer", "forced", "accept"});
    EXPECT_EQ(run.exit_code, 7) << run.transcript();
    EXPECT_TRUE(run.has("没有待安装的更新，请先检查更新")) << run.transcript();
}

}  // namespace

#pragma once
// A loopback HTTPS release server for update tests: a test CA and server certificate made by
// openssl, two minisign key pairs ("key" and "other") made by the real minisign tool, and
// "/latest.json" and "/package" served from what the test sets.

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace vantrel::testing {

class UpdateServer {
public:
    UpdateServer() : dir_(std::filesystem::temp_directory_path() / ("update_server." + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir_);
        shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca");
        shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 2 "
              "-subj /CN=other-ca");
        shell("openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost");
        write(dir_ / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
        shell("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
              "-days 2 -extfile ext.cnf");
        shell("minisign -G -p key.pub -s key.sec -W");
        shell("minisign -G -p other.pub -s other.sec -W");
        pubkey_ = base64_of(dir_ / "key.pub");
        other_pubkey_ = base64_of(dir_ / "other.pub");

        server_ = std::make_unique<httplib::SSLServer>((dir_ / "server.pem").c_str(), (dir_ / "server.key").c_str());
        server_->Get("/latest.json", [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            response.set_content(manifest_, "application/json");
        });
        server_->Get("/package", [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            response.set_content(package_, "application/octet-stream");
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~UpdateServer() {
        server_->stop();
        thread_.join();
        std::filesystem::remove_all(dir_);
    }

    const std::filesystem::path& dir() const { return dir_; }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    std::string endpoint() const { return base() + "/latest.json"; }
    std::string ca_file() const { return (dir_ / "ca.pem").string(); }
    std::string other_ca_file() const { return (dir_ / "other-ca.pem").string(); }
    const std::string& pubkey() const { return pubkey_; }
    const std::string& other_pubkey() const { return other_pubkey_; }

    // Base64 of a .minisig of `contents` by `key` ("key" or "other"); `legacy` signs the file
    // itself instead of its BLAKE2b-512 hash.
    std::string sign(const std::string& contents, const std::string& key, bool legacy = false) const {
        write(dir_ / "signed", contents);
        std::filesystem::remove(dir_ / "signed.minisig");
        shell("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + key + ".sec -m signed");
        return base64_of(dir_ / "signed.minisig");
    }

    void set_manifest(std::string manifest) {
        std::lock_guard lock(mutex_);
        manifest_ = std::move(manifest);
    }

    // A release of `version` whose package is `contents`, signed with `signature`.
    void serve(const std::string& version, const std::string& signature, const std::string& contents,
               nlohmann::json extra = nlohmann::json::object()) {
        nlohmann::json body = {
            {"version", version},
            {"platforms", {{"linux-x86_64", {{"url", base() + "/package"}, {"signature", signature}}}}}};
        body.update(extra);
        std::lock_guard lock(mutex_);
        manifest_ = body.dump();
        package_ = contents;
    }

    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void write(const std::filesystem::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

private:
    void shell(const std::string& command) const {
        auto line = "cd " + dir_.string() + " && (" + command + ") >/dev/null 2>&1";
        if (std::system(line.c_str()) != 0) throw std::runtime_error("test set-up failed: " + command);
    }
    std::string base64_of(const std::filesystem::path& path) const {
        shell("base64 -w0 " + path.filename().string() + " > " + path.filename().string() + ".b64");
        return read(path.string() + ".b64");
    }

    std::filesystem::path dir_;
    std::string pubkey_, other_pubkey_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::string manifest_, package_;
};

}  // namespace vantrel::testing

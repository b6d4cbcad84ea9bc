#pragma once
// A loopback HTTPS release server for update tests: a test CA and server certificate made by
// openssl, two minisign key pairs ("key" and "other") made by the real minisign tool, and
// "/latest.json" and "/package" served from what the test sets. The same two paths are also
// served over plain http on a port of their own, and "/moved/..." paths answer with redirects,
// for the tests of a redirect that leaves https.
//
// A set-up that fails (a missing tool, a temporary folder it cannot use) throws with the
// command and what it printed. Suites that share one server hold it in a SharedUpdateServer.

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace vantrel::testing {

class UpdateServer {
public:
    // A body sent in pieces: `contents`, then `fill` bytes up to `size` bytes in all. With a
    // Content-Length of `announced` (which may differ from `size`), or chunked without one.
    // Pieces of `block` bytes, with `pause` after each.
    struct Stream {
        std::string contents;
        std::uint64_t size = 0;
        std::optional<std::uint64_t> announced;
        char fill = 'x';
        std::size_t block = std::size_t{1} << 16;
        std::chrono::milliseconds pause{0};
    };
    static constexpr std::uint64_t kEndless = std::numeric_limits<std::uint64_t>::max();
    static Stream whole(std::string contents) {
        auto size = contents.size();
        return {std::move(contents), size, size};
    }

    UpdateServer() : dir_(std::filesystem::temp_directory_path() / ("update_server." + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir_);
        try {
            start();
        } catch (...) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
            throw;
        }
    }
    ~UpdateServer() {
        server_->stop();
        plain_.stop();
        thread_.join();
        plain_thread_.join();
        std::filesystem::remove_all(dir_);
    }

    const std::filesystem::path& dir() const { return dir_; }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string plain_base() const { return "http://127.0.0.1:" + std::to_string(plain_port_); }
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

    void set_manifest(std::string manifest) { set_manifest(whole(std::move(manifest))); }
    void set_manifest(Stream manifest) {
        std::lock_guard lock(mutex_);
        manifest_ = std::move(manifest);
    }
    void set_package(Stream package) {
        std::lock_guard lock(mutex_);
        package_ = std::move(package);
    }
    // "/moved/<name>" answers with a redirect to `location`; gives the redirecting address.
    std::string redirect(const std::string& name, std::string location) {
        std::lock_guard lock(mutex_);
        redirects_["/moved/" + name] = std::move(location);
        return base() + "/moved/" + name;
    }
    int package_requests() {
        std::lock_guard lock(mutex_);
        return package_requests_;
    }

    // The manifest of a release of `version` whose package is at `package_url`.
    static nlohmann::json manifest(const std::string& version, const std::string& signature,
                                   const std::string& package_url) {
        return {{"version", version},
                {"platforms", {{"linux-x86_64", {{"url", package_url}, {"signature", signature}}}}}};
    }

    // A release of `version` whose package is `contents`, signed with `signature`.
    void serve(const std::string& version, const std::string& signature, const std::string& contents,
               nlohmann::json extra = nlohmann::json::object()) {
        nlohmann::json body = manifest(version, signature, base() + "/package");
        body.update(extra);
        set_manifest(body.dump());
        set_package(whole(contents));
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
    // `text` as one word of a shell command, whatever it holds: a user's TMPDIR may have spaces
    // or quotes in it.
    static std::string quoted(const std::string& text) {
        std::string quoted = "'";
        for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted + "'";
    }

private:
    // Makes the keys and certificates and starts the servers; the folder is removed by the
    // caller when this throws.
    void start() {
        // Elliptic-curve keys: made in milliseconds, where RSA keys cost every test process a
        // good part of a second of processor time.
        const std::string new_key = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
        shell(new_key + "-x509 -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca");
        shell(new_key + "-x509 -keyout other-ca.key -out other-ca.pem -days 2 -subj /CN=other-ca");
        shell(new_key + "-keyout server.key -out server.csr -subj /CN=localhost");
        write(dir_ / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
        shell("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
              "-days 2 -extfile ext.cnf");
        shell("minisign -G -p key.pub -s key.sec -W");
        shell("minisign -G -p other.pub -s other.sec -W");
        pubkey_ = base64_of(dir_ / "key.pub");
        other_pubkey_ = base64_of(dir_ / "other.pub");

        server_ = std::make_unique<httplib::SSLServer>((dir_ / "server.pem").c_str(), (dir_ / "server.key").c_str());
        for (httplib::Server* server : {static_cast<httplib::Server*>(server_.get()), &plain_}) {
            server->Get("/latest.json", [this](const httplib::Request&, httplib::Response& response) {
                std::lock_guard lock(mutex_);
                send(manifest_, "application/json", response);
            });
            server->Get("/package", [this](const httplib::Request&, httplib::Response& response) {
                std::lock_guard lock(mutex_);
                ++package_requests_;
                send(package_, "application/octet-stream", response);
            });
        }
        server_->Get("/moved/.*", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            response.set_redirect(redirects_.at(request.path));
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        plain_port_ = plain_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        plain_thread_ = std::thread([this] { plain_.listen_after_bind(); });
        while (!server_->is_running() || !plain_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void shell(const std::string& command) const {
        const auto log = dir_ / "shell.log";
        auto line = "cd " + quoted(dir_.string()) + " && (" + command + ") >" + quoted(log.string()) + " 2>&1";
        if (std::system(line.c_str()) != 0)
            throw std::runtime_error("test set-up failed in " + dir_.string() + ": " + command + "\n" + read(log));
    }
    // Sends `stream` in blocks, the fill bytes from one block made once: even a 1 GiB body costs
    // the server no memory.
    static void send(const Stream& stream, const char* type, httplib::Response& response) {
        // Each block is written from the contents or from one block of fill bytes made once:
        // nothing is allocated or copied per block, which for a body of 1 GiB made up most of
        // the test's time.
        auto fill = std::make_shared<const std::string>(stream.block, stream.fill);
        auto produce = [stream, fill](std::uint64_t offset, httplib::DataSink& sink) {
            if (offset >= stream.size) return false;
            if (offset > 0 && stream.pause.count() > 0) std::this_thread::sleep_for(stream.pause);
            const std::uint64_t block = stream.block;
            const std::uint64_t contents = std::min<std::uint64_t>(stream.contents.size(), stream.size);
            if (offset < contents)
                return sink.write(stream.contents.data() + offset, std::min(block, contents - offset));
            return sink.write(fill->data(), std::min(block, stream.size - offset));
        };
        if (stream.announced) {
            // Sends `size` bytes whatever the announced length; the connection ends after them.
            response.set_content_provider(*stream.announced, type,
                                          [produce](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              return produce(offset, sink);
                                          });
        } else {
            response.set_chunked_content_provider(type, [produce, size = stream.size](std::size_t offset,
                                                                                     httplib::DataSink& sink) {
                if (offset >= size) {
                    sink.done();
                    return true;
                }
                return produce(offset, sink);
            });
        }
    }
    std::string base64_of(const std::filesystem::path& path) const {
        shell("base64 -w0 " + path.filename().string() + " > " + path.filename().string() + ".b64");
        return read(path.string() + ".b64");
    }

    std::filesystem::path dir_;
    std::string pubkey_, other_pubkey_;
    std::unique_ptr<httplib::SSLServer> server_;
    httplib::Server plain_;
    std::thread thread_, plain_thread_;
    int port_ = 0, plain_port_ = 0;
    std::mutex mutex_;
    Stream manifest_, package_;
    std::map<std::string, std::string> redirects_;
    int package_requests_ = 0;
};

// The server of a test suite, made once by its SetUpTestSuite. googletest skips every test of
// a suite whose SetUpTestSuite failed, and CTest counts a skipped test as passed; so the set-up
// keeps its failure instead, and each test's SetUp fails with it:
//
//     static void SetUpTestSuite() { server.start(); }
//     static void TearDownTestSuite() { server.stop(); }
//     void SetUp() override { ASSERT_TRUE(server.ready()) << server.failure(); }
class SharedUpdateServer {
public:
    void start() {
        try {
            server_ = std::make_unique<UpdateServer>();
        } catch (const std::exception& error) {
            failure_ = error.what();
        }
    }
    void stop() { server_.reset(); }
    bool ready() const { return server_ != nullptr; }
    const std::string& failure() const { return failure_; }
    UpdateServer* operator->() const { return server_.get(); }
    UpdateServer& operator*() const { return *server_; }

private:
    std::unique_ptr<UpdateServer> server_;
    std::string failure_;
};

}  // namespace vantrel::testing

#pragma once
// Starts one of the shared fake peers of tests/peers (a node program on
// 127.0.0.1) as a child process for the length of a test, and talks to its
// control routes: script replies, read what it was asked.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/http_client.hpp"

extern char** environ;

namespace nw::test {

class Peer {
public:
    // `script` names a file of tests/peers, e.g. "chat.mjs".
    explicit Peer(const std::string& script) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        const std::string path = std::string(NW_PEERS_DIR) + "/" + script;
        char* argv[] = {const_cast<char*>(NW_NODE), const_cast<char*>(path.c_str()), nullptr};
        if (posix_spawn(&pid_, NW_NODE, &fa, nullptr, argv, environ) != 0) throw std::runtime_error("spawn node");
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        FILE* f = ::fdopen(out[0], "r");
        char line[256] = {};
        if (!f || !std::fgets(line, sizeof line, f)) throw std::runtime_error("peer did not start");
        std::fclose(f);
        std::string text(line);
        auto at = text.find("https://");
        if (at == std::string::npos) at = text.find("http://");
        if (at == std::string::npos) throw std::runtime_error("peer said: " + text);
        url_ = text.substr(at, text.find_last_not_of("\r\n") + 1 - at);
    }
    ~Peer() {
        ::close(stdin_);
        ::kill(pid_, SIGTERM);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // "http://127.0.0.1:PORT", no trailing slash.
    const std::string& url() const { return url_; }

    // Queues replies for "METHOD /path".
    void script(const std::string& route, const nlohmann::json& replies) {
        control("POST", "/_peer/script", nlohmann::json{{"route", route}, {"replies", replies}});
    }
    void reset() { control("POST", "/_peer/reset", nullptr); }
    // Every request seen so far, in arrival order.
    nlohmann::json requests() { return nlohmann::json::parse(control("GET", "/_peer/requests", nullptr)); }
    // The requests that went to `path` (query included).
    nlohmann::json requests_to(const std::string& path) {
        nlohmann::json out = nlohmann::json::array();
        for (auto& r : requests())
            if (r["path"] == path) out.push_back(r);
        return out;
    }

private:
    std::string control(const std::string& method, const std::string& path, const nlohmann::json& body) {
        net::Request r;
        r.method = method;
        r.url = url_ + path;
        r.timeout_ms = 5000;
        r.env_proxy = false;
        if (!body.is_null()) {
            r.body = body.dump();
            r.content_type = "application/json";
        }
        net::Response resp = net::perform(r);
        if (!resp.ok() || resp.head.status != 200) throw std::runtime_error("peer control failed: " + resp.error_text);
        return resp.body;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    std::string url_;
};

// A loopback port nobody listens on.
inline int closed_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

}  // namespace nw::test

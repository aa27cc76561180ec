// What `zavimage serve` lets through, decided from the request's method,
// headers and path alone (no I/O, so that the tests can put every case).
//
// - Listening beyond loopback needs the token, sent as the X-Zav-Token
//   header or the zav_token cookie (set by opening /?token=...).
// - Without a token (loopback only) the Host header must name a loopback
//   address or localhost with our port, so that a web page cannot reach the
//   server under a name of its own (DNS rebinding).
// - Every state change is a POST with a JSON body, whose Origin is our own
//   (and whose Sec-Fetch-Site, when the browser sends one, is same-origin):
//   no other site's page can start or cancel an acquisition.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zavimage::serve {

struct ListenAddress {
    std::string host;  // dotted IPv4 address
    uint16_t port = 8470;
    bool loopback() const;
    std::string text() const { return host + ":" + std::to_string(port); }
};

// "ADDR:PORT", "ADDR" (port 8470) or ":PORT" (127.0.0.1); "localhost" is
// 127.0.0.1. nullopt and a message for anything else.
std::optional<ListenAddress> parse_listen_address(std::string_view text, std::string& error);

// A random token of 32 hexadecimal digits from the system's random source.
std::string random_token();

// The request as the guard sees it; header names in lower case.
struct RequestView {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::string header(const std::string& lower_name) const;
};

struct Verdict {
    int status = 200;     // 200: let through
    std::string reason;   // for the refusal's body and the server's log
    bool allowed() const { return status == 200; }
};

class RequestGuard {
public:
    // token empty: none required (only allowed when listening on loopback).
    RequestGuard(ListenAddress listen, std::string token);

    Verdict check(const RequestView& r) const;
    // The token from ?token= that opens the page (then kept as a cookie).
    bool token_matches(std::string_view candidate) const;
    bool needs_token() const { return !m_token.empty(); }
    const std::string& token() const { return m_token; }

    // The paths and their methods: GET for what only reads, POST for every change.
    static bool is_state_change(std::string_view path);

private:
    bool host_allowed(const std::string& host) const;

    ListenAddress m_listen;
    std::string m_token;
};

// The value of one cookie in a Cookie header; empty when absent.
std::string cookie_value(std::string_view cookie_header, std::string_view name);

}  // namespace zavimage::serve

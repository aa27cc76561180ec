/*
 * Turns a request's text into a Verdict, and an address given as text into a ListenAddress. check
 * runs its tests in order and returns at the first that fails: the method against the path, then
 * the token or the Host, then for a change the Origin, Sec-Fetch-Site and Content-Type. The guard
 * keeps just the address and token it was built with, and whether that token is empty picks the
 * branch for every request. Header names are looked up exactly as given, so the caller has to fill
 * RequestView with lower-case ones.
 */
#include "serve/request_guard.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <random>

namespace zavimage::serve {
namespace {

std::optional<uint32_t> dotted_ipv4(std::string_view s) {
    uint32_t addr = 0;
    for (int part = 0; part < 4; ++part) {
        const size_t dot = s.find('.');
        // Three dots exactly: the last part runs to the end.
        if ((part < 3) == (dot == std::string_view::npos)) return std::nullopt;
        const std::string_view digits = s.substr(0, dot);
        unsigned v = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        // from_chars stops at the first non-digit without failing, so end is compared too: "1x"
        // parses as 1 but leaves the x.
        if (digits.empty() || digits.size() > 3 || ec != std::errc() || end != digits.data() + digits.size() ||
            v > 255)
            return std::nullopt;
        addr = addr << 8 | v;
        s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    }
    return addr;
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost") return true;
    const auto a = dotted_ipv4(host);
    return a && (*a >> 24) == 127;
}

std::string lower(std::string s) {
    // The lambda takes unsigned char because tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Compares without stopping at the first difference, so that the time taken
// tells nothing about how much of a guess was right (only its length).
bool same_secret(std::string_view a, std::string_view b) {
    // An empty secret matches nothing, not even an empty guess.
    if (a.size() != b.size() || b.empty()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

bool ListenAddress::loopback() const { return is_loopback_host(host); }

std::optional<ListenAddress> parse_listen_address(std::string_view text, std::string& error) {
    ListenAddress a;
    std::string_view host = text;
    const size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        host = text.substr(0, colon);
        const std::string_view port = text.substr(colon + 1);
        unsigned v = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
        if (port.empty() || ec != std::errc() || end != port.data() + port.size() || v == 0 || v > 65535) {
            error = "'" + std::string(text) + "': the port is not a number from 1 to 65535";
            return std::nullopt;
        }
        a.port = static_cast<uint16_t>(v);
    }
    if (host.empty() || host == "localhost") host = "127.0.0.1";
    if (!dotted_ipv4(host)) {
        error = "'" + std::string(text) + "' is not ADDR:PORT with a dotted IPv4 address (e.g. 127.0.0.1:8470)";
        return std::nullopt;
    }
    a.host = std::string(host);
    return a;
}

std::string random_token() {
    std::random_device source;
    static const char kHex[] = "0123456789abcdef";
    std::string t;
    while (t.size() < 32) {
        const unsigned v = source();
        // One draw gives eight digits, lowest four bits first, so four draws fill the 32.
        for (int i = 0; i < 8 && t.size() < 32; ++i) t += kHex[(v >> (4 * i)) & 15];
    }
    return t;
}

std::string RequestView::header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

std::string cookie_value(std::string_view header, std::string_view name) {
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find(';', at);
        if (end == std::string_view::npos) end = header.size();
        std::string_view item = header.substr(at, end - at);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        // The '=' must follow the name directly, so "zav_token2=x" is not taken for zav_token. The
        // size test comes first and keeps item[name.size()] in range.
        if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=')
            return std::string(item.substr(name.size() + 1));
        at = end + 1;
    }
    return {};
}

RequestGuard::RequestGuard(ListenAddress listen, std::string token)
    : m_listen(std::move(listen)), m_token(std::move(token)) {}

// Exact matches only: a new path that changes something has to be added here, or check takes it
// for a read, asks for GET and skips the Origin and body tests.
bool RequestGuard::is_state_change(std::string_view path) {
    return path == "/api/start" || path == "/api/cancel" || path == "/api/resume" || path == "/api/refresh";
}

bool RequestGuard::token_matches(std::string_view candidate) const { return same_secret(candidate, m_token); }

bool RequestGuard::host_allowed(const std::string& host) const {
    const size_t colon = host.rfind(':');
    if (colon == std::string::npos) return false;  // browsers always send the port that is not 80
    // The port is compared as text. With port 8470, "LOCALHOST:8470" passes and "localhost:08470"
    // does not.
    if (host.substr(colon + 1) != std::to_string(m_listen.port)) return false;
    const std::string name = lower(host.substr(0, colon));
    return is_loopback_host(name);
}

Verdict RequestGuard::check(const RequestView& r) const {
    if (r.method != "GET" && r.method != "POST") return {405, "only GET and POST are served"};
    const bool change = is_state_change(r.path);
    if (change && r.method != "POST") return {405, r.path + " changes state and takes only POST"};
    if (!change && r.method != "GET") return {405, r.path + " takes only GET"};

    const std::string host = r.header("host");
    if (m_token.empty()) {
        if (!host_allowed(host)) return {403, "Host '" + host + "' is not this server's loopback address"};
    } else {
        std::string given = r.header("x-zav-token");
        // The cookie counts only when the header is missing or empty: a wrong header is refused
        // even beside a right cookie.
        if (given.empty()) given = cookie_value(r.header("cookie"), "zav_token");
        if (!token_matches(given)) return {403, "no valid token (open the address with ?token=... that serve printed)"};
    }
    if (change) {
        const std::string origin = r.header("origin");
        if (origin.empty() || origin != "http://" + host)
            return {403, "Origin '" + origin + "' is not this page's; changes come only from the page itself"};
        const std::string site = r.header("sec-fetch-site");
        if (!site.empty() && site != "same-origin") return {403, "a change from a " + site + " page is refused"};
        // A JSON body is something no plain form of another site can send.
        const std::string type = lower(r.header("content-type"));
        // A prefix test, so that "application/json; charset=utf-8" passes too.
        if (type.rfind("application/json", 0) != 0) return {415, "a change is a POST with a JSON body"};
    }
    return {};
}

}  // namespace zavimage::serve

#pragma once
// Downloads of the link import and of web images. Every one goes through
// http_get: redirects followed by hand, every address of every hop checked
// against private and local ranges, the connection pinned to the address that
// passed, no proxy, no pooled connection, and the body capped while it streams.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nw::import {

using AllowSet = std::set<std::string>;  // host keys

struct FetchRequest {
    std::chrono::nanoseconds timeout{std::chrono::seconds(90)};
    std::string url;
    AllowSet allow;
    std::uint64_t max_bytes = 32ull << 20;
    std::optional<std::string> accept;
};

struct Fetched {
    std::string body;
    std::optional<std::string> content_type;
};

struct FetchError {
    enum class Kind { NotFound, Failed, NeedsPrivate } kind = Kind::Failed;
    std::string text;  // the user text, or the host key for NeedsPrivate
    long status = 0;   // the HTTP status of a refusal, when there was one
};

template <class T>
using Fetch = std::variant<T, FetchError>;

Fetch<Fetched> http_get(const FetchRequest& request);
// The form every import download uses: no Accept header.
Fetch<Fetched> fetch_capped(std::string url, std::chrono::nanoseconds timeout, std::uint64_t max_bytes,
                            const AllowSet& allow);
// NeedsPrivate: "NEED_PRIVATE", TAB, host key. The page knows the marker.
std::string fetch_error_text(const FetchError& e);

std::string host_key(std::string_view host);
std::string size_text(std::uint64_t bytes);

// Addresses as 4 or 16 raw bytes.
struct Address {
    bool v6 = false;
    unsigned char b[16] = {};
    static std::optional<Address> parse(std::string_view text);  // dotted quad or IPv6 text only
    std::string text() const;
};

bool is_private_ipv4(const unsigned char a[4]);
bool is_benchmark_range(const Address& a);
// Whether a connection to this address could reach this machine or its
// network (the benchmark range included).
bool is_private_address(const Address& a);

struct Guarded {
    Address address;
    std::string port;
};
// The one address to connect to, or NeedsPrivate.
std::variant<Guarded, FetchError> resolve_and_guard(std::string_view host, std::string_view port,
                                                    const std::vector<Address>& candidates, const AllowSet& allow,
                                                    bool literal);

// Name resolution, replaceable in tests (a name that answers differently on
// each lookup). nullopt: the resolver failed.
using Resolver = std::function<std::optional<std::vector<Address>>(const std::string& host)>;
void set_resolver_for_tests(Resolver r);  // empty: the system resolver again

}  // namespace nw::import

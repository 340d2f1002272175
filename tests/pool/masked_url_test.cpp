#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "src/pool/masked_url.hpp"
#include "src/pool/pool_client.hpp"
#include "tests/pool-bridge/bridge_process.hpp"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string basic_credentials(const std::string& user_and_password) {
    std::string encoded(4 * ((user_and_password.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(user_and_password.data()),
                                       static_cast<int>(user_and_password.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return "Basic " + encoded;
}

std::vector<json> logged_requests(const std::filesystem::path& log) {
    std::vector<json> requests;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) requests.push_back(json::parse(line));
    return requests;
}

}  // namespace

TEST(MaskedUrl, HidesThePasswordOnly) {
    struct Case {
        std::string_view url, shown;
    };
    const Case cases[] = {
        {"http://miner:hunter2@host", "http://miner:***@host"},
        {"http://miner:hunter2@pool.example:8080/rpc?a=b:c@d#e:f@g", "http://miner:***@pool.example:8080/rpc?a=b:c@d#e:f@g"},
        {"http://miner:@host/", "http://miner:***@host/"},
        {"http://:pw@host", "http://:***@host"},
        {"http://u:p@ss@host/", "http://u:***@host/"},  // the last '@' ends the user part
        {"miner:hunter2@host:9000", "miner:***@host:9000"},  // no scheme: taken as HTTP all the same
        {"http://miner@host", "http://miner@host"},
        {"http://host:8080/a@b:c", "http://host:8080/a@b:c"},
        {"http://127.0.0.1:9412", "http://127.0.0.1:9412"},
        {"", ""},
        // The forms libcurl reads beside "scheme://".
        {"http:/u:p@h:1/", "http:/u:***@h:1/"},
        {"http:///u:p@h:1/", "http:///u:***@h:1/"},
        {"HTTP://u:p@h", "HTTP://u:***@h"},
        {"u:p@h:1", "u:***@h:1"},
        {"http:u:p@h:1/", "http:***@h:1/"},  // no "//": the user "http" with the password "u:p"
        // The same with an '@' in the path, which is no part of the login.
        {"http:/u:p@h:1/a@b", "http:/u:***@h:1/a@b"},
        {"u:p@h:1/a@b", "u:***@h:1/a@b"},
        {"http:u:p@h:1/a@b", "http:***@h:1/a@b"},
        {"foo://u:p@h/a@b", "foo://u:***@h/a@b"},  // a scheme the agent refuses is read all the same
        // Passwords with ':', '@' (written %40) or ';' in them; a user with a ':' (%3A).
        {"http://u:p:q@h/", "http://u:***@h/"},
        {"http://u:p%40q%3Ar@h/", "http://u:***@h/"},
        {"http://u:p;x@h/", "http://u:***@h/"},
        {"http://u%3Ax:p@h/", "http://u%3Ax:***@h/"},
        {"http://u:p@[::1]:80/x?y#z", "http://u:***@[::1]:80/x?y#z"},
        // Unparsable, so never sent: from the first ':' after the scheme
        // (else the whole user part) to the last '@'.
        {"http:////u:p@h/", "http:////u:***@h/"},
        {"http://u:p@h:99999/", "http://u:***@h:99999/"},
        {"http://u:p/x@h h/", "http://u:***@h h/"},
        {"http://pass@word@h h/", "http://***@h h/"},
        {" http://u:p@h/", " http:***@h/"},
    };
    for (const Case& c : cases) EXPECT_EQ(masked_url(c.url), c.shown) << c.url;
}

// What libcurl really sends for each form (the bridge's request log) is
// the password that the shown URL hides; an unparsable URL sends nothing.
TEST(MaskedUrl, HidesWhatLibcurlSends) {
    struct Case {
        std::string url;  // {} is the bridge's host and port
        std::optional<std::string> sent;
        std::string shown;
    };
    const Case cases[] = {
        {"http:/u:s3cret@{}/", "u:s3cret", "http:/u:***@{}/"},
        {"http:///u:s3cret@{}/", "u:s3cret", "http:///u:***@{}/"},
        {"HTTP://u:s3cret@{}", "u:s3cret", "HTTP://u:***@{}"},
        {"u:s3cret@{}", "u:s3cret", "u:***@{}"},
        {"http:u:s3cret@{}/", "http:u:s3cret", "http:***@{}/"},
        {"http://u:s3:cret@{}/", "u:s3:cret", "http://u:***@{}/"},
        {"http://u:s3%40cr%3Aet@{}/", "u:s3@cr:et", "http://u:***@{}/"},
        {"http://u:s3@cret@{}/", std::nullopt, "http://u:***@{}/"},
        {"http:////u:s3cret@{}/", std::nullopt, "http:////u:***@{}/"},
    };
    const auto dir = std::filesystem::path(testing::TempDir()) / "ovik_masked_url";
    std::filesystem::create_directories(dir);
    const auto log = dir / "sent.jsonl";
    std::filesystem::remove(log);
    BridgeProcess bridge({"--log-requests", log.string()});
    const std::string host = bridge.url().substr(std::string("http://").size());
    const json params = {{"address", "qz"}, {"worker", "w"}, {"wait_ms", 0}};
    for (const Case& c : cases) {
        const std::string url = fmt::format(fmt::runtime(c.url), host);
        const std::size_t before = logged_requests(log).size();
        const auto client = pool_client_new(url, "qz", "w", 5s, false);
        EXPECT_EQ(rpc_call(*client, "quantus_getBlockTemplate", params).has_value(), c.sent.has_value()) << url;
        const auto requests = logged_requests(log);
        if (c.sent) {
            ASSERT_EQ(requests.size(), before + 1) << url;
            EXPECT_EQ(requests.back()["headers"]["authorization"], basic_credentials(*c.sent)) << url;
        } else {
            EXPECT_EQ(requests.size(), before) << url;
        }
        EXPECT_EQ(masked_url(url), fmt::format(fmt::runtime(c.shown), host)) << url;
    }
}

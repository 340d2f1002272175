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
        // libcurl reads no login where a '/', '?' or '#' comes first, but
        // what follows a colon up to the last '@' was typed as a password.
        {"http://miner:#S3CRET@127.0.0.1:9650", "http://miner:***@127.0.0.1:9650"},
        {"http://miner:?S3CRET@127.0.0.1:9650", "http://miner:***@127.0.0.1:9650"},
        {"http://miner:2024/S3CRET@127.0.0.1:9650", "http://miner:***@127.0.0.1:9650"},
        {"http://miner:/S3CRET@127.0.0.1:9650", "http://miner:***@127.0.0.1:9650"},
        {"http://host:8080/a@b:c", "http://host:***@b:c"},
        {"http://host/a@b", "http://host/a@b"},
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
        // Passwords with ':', '@' (written %40) or ';' in them.
        {"http://u:p:q@h/", "http://u:***@h/"},
        {"http://u:p%40q%3Ar@h/", "http://u:***@h/"},
        {"http://u:p;x@h/", "http://u:***@h/"},
        // A user with a colon written %3A: the server splits "u:x:p" at its
        // first colon, so the password starts there, with or without a ':'.
        {"http://u%3Ax:p@h/", "http://u%3A***@h/"},
        {"http://user%3aS3CRET@h/", "http://user%3a***@h/"},
        {"http://%3AS3CRET@h/", "http://%3A***@h/"},
        {"http://u%3x@h/", "http://u%3x@h/"},
        {"http://u:p@[::1]:80/x?y#z", "http://u:***@[::1]:80/x?y#z"},
        // Unparsable, so never sent: from the first ':' after the scheme
        // (else the whole user part) to the last '@'.
        {"http:////u:p@h/", "http:////u:***@h/"},
        {"http://u:p@h:99999/", "http://u:***@h:99999/"},
        {"http://u:p/x@h h/", "http://u:***@h h/"},
        {"http://u%3Ap/x@h h/", "http://u%3A***@h h/"},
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
        {"http://user%3as3cret@{}/", "user:s3cret:", "http://user%3a***@{}/"},
        {"http://u%3Ax:s3cret@{}/", "u:x:s3cret", "http://u%3A***@{}/"},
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

// A text that quotes what was typed: every URL in it is masked wherever it
// begins, and a piece of it as the whole text reads.
TEST(MaskedUrl, HidesEveryPasswordOfAText) {
    struct Case {
        std::string_view text, shown;
    };
    const Case cases[] = {
        {"http://u:S3CRET@h/", "http://u:***@h/"},
        {"--http://u:S3CRET@pool.example:9412/?worker=a", "--http://u:***@pool.example:9412/?worker=a"},
        {"--pool:http://u:S3CRET@pool.example/?a=b", "--pool:http://u:***@pool.example/?a=b"},
        {"--pool=http://u:S3CRET@h", "--pool=http://u:***@h"},
        {"--pool=u:S3CRET@h", "--pool=u:***@h"},
        {"0,http://user:S3CRET@127.0.0.1:1", "0,http://user:***@127.0.0.1:1"},
        {"http://user:S3CRET@127.0.0.1:1,0", "http://user:***@127.0.0.1:1,0"},
        {"http://a:S3CRET@h,http://b:S3CRET@h", "http://a:***@h,http://b:***@h"},
        {"http://h/?next=http://u:S3CRET@g", "http://h/?next=http://u:***@g"},
        {"x http://user%3aS3CRET@h", "x http://user%3a***@h"},
        {"http://u:S3,CRET@h", "http://u:***@h"},  // the ',' inside the password starts no URL
        {"'u:S3CRET@h'", "'u:***@h'"},
        {"http://w:#S3CRET@x", "http://w:***@x"},
        {"--pool=http://miner:/S3CRET@h:1", "--pool=http://miner:***@h:1"},
        {"qz1 no URL", "qz1 no URL"},
        {"me@host", "me@host"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(without_passwords(c.text), c.shown) << c.text;

    // Past 64 places where a URL could begin, the first colon to the last '@'.
    std::string many(200, ',');
    EXPECT_EQ(without_passwords("http://u:S3CRET" + many + "@h"), "http:***@h");

    struct Piece {
        std::string_view text;
        std::size_t from, to;
        std::string_view shown;
    };
    const Piece pieces[] = {
        {"0,http://user:S3CRET@127.0.0.1:1", 2, 32, "http://user:***@127.0.0.1:1"},
        {"0,http://user:S3CRET@127.0.0.1:1", 0, 1, "0"},
        {"0,http://u:S3,CRET@h", 2, 13, "http://u:***"},
        {"0,http://u:S3,CRET@h", 14, 20, "***@h"},
        {"http://u:@h", 0, 11, "http://u:***@h"},
        {"http://u:@h", 0, 4, "http"},
        {"ab", 1, 99, "b"},
    };
    for (const Piece& p : pieces)
        EXPECT_EQ(piece_without_passwords(p.text, p.from, p.to), p.shown) << p.text << " " << p.from << ".." << p.to;
}

// The URL parser against an independent implementation: cases generated once with the WHATWG URL
// parser of Node.js (generate.mjs) and stored. Every case must agree on acceptance, on the
// serialisation and on the origin.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "trust/url.h"
#include "url_href.h"

namespace vantorix::fuzz {
namespace {

TEST(UrlReference, AgreesWithTheStoredWhatwgCases)
{
    std::ifstream in(VANTORIX_URL_REFERENCE);
    ASSERT_TRUE(in) << VANTORIX_URL_REFERENCE;
    std::size_t cases = 0;
    std::vector<std::string> disagreements;
    for (std::string line; std::getline(in, line);) {
        if (line.empty())
            continue;
        auto entry = nlohmann::json::parse(line);
        auto input = entry.at("input").get<std::string>();
        auto url = trust::parse_url(input);
        ++cases;
        std::string ours = url ? href(*url) + " origin " + url->origin() : "refused";
        std::string theirs = entry.contains("error") ? "refused"
                                                     : entry.at("href").get<std::string>() + " origin " + entry.at("origin").get<std::string>();
        if (ours != theirs)
            disagreements.push_back(nlohmann::json(input).dump() + ": ours " + ours + ", reference " + theirs);
    }
    EXPECT_GT(cases, 1000u);
    for (std::size_t i = 0; i < disagreements.size() && i < 20; ++i)
        ADD_FAILURE() << disagreements[i];
    EXPECT_EQ(disagreements.size(), 0u) << "of " << cases << " cases";
}

} // namespace
} // namespace vantorix::fuzz

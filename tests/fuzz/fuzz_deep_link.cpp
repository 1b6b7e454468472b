// Deep-link sign-in.
//
// Properties: the log label of any link never holds its query or fragment (where tokens and
// states travel); a link navigates the main window only when it is a sign-in link with a token and
// a state of 64 hexadecimal digits and the state is one this desktop issued, and then exactly to
// the callback of a trusted origin (the production origin when the link names none) with that token
// and state; the state is used up by the attempt.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "log/log.h"
#include "signin/signin.h"
#include "support/fake_app.h"
#include "trust/trust.h"
#include "trust/url.h"

using namespace vantorix;

namespace {

const std::string ISSUED_STATE = std::string(32, 'a') + std::string(32, '0');

bool hex64(const std::optional<std::string>& text)
{
    return text && signin::is_valid_token_format(*text);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    unsetenv("VANTORIX_ALLOWED_HOSTS");
    // Every rejected link logs a warning; at millions of inputs that is most of the run's time.
    setenv("VANTORIX_LOG", "off", 1);
    log::init_from_env();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string link(reinterpret_cast<const char*>(data), size);

    auto label = signin::deep_link_log_label(link);
    auto url = trust::parse_url(link);
    if (url) {
        std::string expected = url->scheme + ":" + (url->host ? "//" + *url->host : "") + url->path;
        FUZZ_CHECK(label == expected);
    } else {
        FUZZ_CHECK(label == "<unparsable URL>");
    }

    testing::FakeAppHandle app;
    auto store = std::make_shared<signin::PendingDesktopAuthStates>();
    store->states[ISSUED_STATE] = signin::WallClock::now() + signin::AUTH_STATE_LIFETIME;
    app.manage(store);
    auto main = app.add_webview("main", "https://vantorix.com/login");

    signin::handle_auth_deep_link(app, link);

    bool sign_in_link = url && url->scheme == "vantorix" && (url->host == "auth" || url->path == "/auth" || url->path == "auth");
    auto token = url ? trust::first_query_value(*url, "token") : std::nullopt;
    auto state = url ? trust::first_query_value(*url, "desktop_state") : std::nullopt;
    bool should_navigate = sign_in_link && hex64(token) && hex64(state) && *state == ISSUED_STATE;

    auto navigations = main->navigations();
    FUZZ_CHECK(navigations.size() == (should_navigate ? 1u : 0u));
    bool state_tried = sign_in_link && hex64(token) && hex64(state);
    FUZZ_CHECK(store->states.contains(ISSUED_STATE) == !(state_tried && *state == ISSUED_STATE));
    if (should_navigate) {
        auto origin = trust::first_query_value(*url, "origin");
        std::string base = origin && trust::validate_origin(*origin) ? *origin : "https://vantorix.com";
        FUZZ_CHECK(navigations[0] == base + "/desktop-callback?token=" + trust::form_urlencode(*token) + "&desktop_state=" + ISSUED_STATE);
        FUZZ_CHECK(trust::validate_origin(navigations[0]));
    }
    return 0;
}

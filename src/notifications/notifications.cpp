#include "notifications/notifications.h"

#include <functional>
#include <mutex>
#include <optional>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "notifications/plugin.h"
#include "notifications/trusted_page.h"
#include "runtime/runtime.h"
#include "shell/args.h"
#include "util/utf8.h"

namespace vantorix::notifications {

using shell::json;

bool is_chat_id(std::string_view text)
{
    if (text.empty() || text.size() > 256 || text == "." || text == "..")
        return false;
    if (util::utf8_lossy(text) != text)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f || byte == '/' || byte == '\\' || byte == '?' || byte == '#')
            return false;
        // In valid UTF-8, U+0080-U+009F are exactly C2 80 to C2 9F.
        if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f)
            return false;
    }
    return true;
}

namespace {

// Resumes a coroutine on its own executor with the result of work done elsewhere (the GTK thread,
// the blocking pool); with nullopt when the work was dropped without running.
template <class T, class Handler>
class Reply {
public:
    Reply(asio::any_io_executor executor, Handler handler)
        : m_executor(std::move(executor))
        , m_handler(std::move(handler))
    {
    }
    ~Reply() { complete(std::nullopt); }

    void complete(std::optional<T> value)
    {
        std::optional<Handler> handler;
        {
            std::lock_guard lock(m_mutex);
            if (!m_handler)
                return;
            handler.emplace(std::move(*m_handler));
            m_handler.reset();
        }
        asio::post(m_executor, [handler = std::move(*handler), value = std::move(value)]() mutable { std::move(handler)(std::move(value)); });
    }

private:
    asio::any_io_executor m_executor;
    std::mutex m_mutex;
    std::optional<Handler> m_handler;
};

// Runs work through post (which answers whether it took the job) and awaits its result.
template <class T>
asio::awaitable<std::optional<T>> run_elsewhere(std::function<bool(std::function<void()>)> post, std::function<T()> work)
{
    auto executor = co_await asio::this_coro::executor;
    auto initiate = [&](auto handler) {
        auto reply = std::make_shared<Reply<T, decltype(handler)>>(executor, std::move(handler));
        std::function<void()> job = [reply, work] { reply->complete(work()); };
        // A job that is refused, or dropped unrun, releases its reply, which answers nullopt.
        post(std::move(job));
    };
    auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<T>)>(initiate, asio::use_awaitable);
    co_return result;
}

// Whether any window of the application that hosts a web view is the active toplevel. A window
// whose answer is an error is skipped. Asked on the GTK thread, which owns the windows.
asio::awaitable<bool> any_window_focused(shell::AppHandle& app)
{
    // Named rather than temporaries: g++ 12 mishandles temporaries inside a co_await expression.
    std::function<bool(std::function<void()>)> on_main = [&app](std::function<void()> job) { return app.run_on_main(std::move(job)); };
    std::function<bool()> ask = [&app] {
        for (const auto& webview : app.all_webviews()) {
            auto answer = webview->is_focused();
            if (answer && *answer)
                return true;
        }
        return false;
    };
    auto focused = co_await run_elsewhere<bool>(std::move(on_main), std::move(ask));
    // When the GTK thread no longer takes work the application is quitting: raise nothing.
    co_return focused.value_or(true);
}

asio::awaitable<shell::CommandResult> show(shell::AppHandle& app, runtime::Runtime& runtime, std::shared_ptr<shell::Webview> webview, std::string chat_id)
{
    if (!webview || !is_trusted_webview(*webview) || !is_chat_id(chat_id))
        co_return std::unexpected(json(INVALID_REQUEST));
    if (!plugin::READY)
        co_return json(false);
    bool focused = co_await any_window_focused(app);
    if (focused)
        co_return json(false);
    // Talking to the notification service may block.
    std::function<bool(std::function<void()>)> on_blocking_pool = [&runtime](std::function<void()> job) {
        runtime.spawn_blocking(std::move(job));
        return true;
    };
    std::function<bool()> hand_over = [&app, chat_id] { return app.notifications().show(plugin::agent_input_notification(chat_id)).has_value(); };
    auto shown = co_await run_elsewhere<bool>(std::move(on_blocking_pool), std::move(hand_over));
    co_return json(shown.value_or(false));
}

asio::awaitable<shell::CommandResult> permission(std::shared_ptr<shell::Webview> webview)
{
    if (!webview || !is_trusted_webview(*webview))
        co_return std::unexpected(json(UNAVAILABLE_FOR_PAGE));
    co_return json(plugin::READY ? "granted" : "unavailable");
}

} // namespace

namespace command {

std::expected<shell::CommandTask, json> show_agent_input_notification(shell::CommandContext& context, const std::shared_ptr<shell::Invocation>& invocation)
{
    shell::Args args(invocation->command(), invocation->args());
    auto chat_id = args.string("chatId");
    if (!chat_id)
        return std::unexpected(json(chat_id.error()));
    return show(context.app, context.runtime, invocation->webview(), std::move(*chat_id));
}

std::expected<shell::CommandTask, json> agent_notification_permission(shell::CommandContext&, const std::shared_ptr<shell::Invocation>& invocation)
{
    shell::Args args(invocation->command(), invocation->args());
    // Accepted and without effect: the desktop never prompts the user.
    auto request = args.boolean("request");
    if (!request)
        return std::unexpected(json(request.error()));
    return permission(invocation->webview());
}

} // namespace command

} // namespace vantorix::notifications

/*
 * Shows activity-log lines in a single native window, newest at the top, and keeps the list
 * current while the window is open. show_activity_window subscribes to the log and fills a
 * five-column list store, first with the subscription's recent lines and then with each line the
 * writer thread delivers. Each new line is posted to the GTK thread through run_on_main. The
 * listener holds the window state only weakly, so lines that arrive after closing are dropped.
 * g_open keeps the state alive until the window's destroy handler unsubscribes and clears it.
 * prepend trims the store to ROW_LIMIT rows by removing the bottom row.
 */
#include "app/activity_window.h"

#include <gtk/gtk.h>

#include <fmt/format.h>

#include "activity/activity.h"
#include "app/app_log.h"

namespace vantorix::app {

namespace {

using ordered_json = nlohmann::ordered_json;

// Indices into the list store's columns, in display order; COLUMNS is their count, so
// gtk_list_store_new below gets one string type per column.
enum Column { TIME,
    ORIGIN,
    OPERATION,
    WHAT,
    OUTCOME,
    COLUMNS };

// Rows kept in the window; the file keeps the rest.
constexpr int ROW_LIMIT = 500;

// A missing or non-string member yields an empty string instead of throwing, so a malformed line
// still becomes a row.
std::string text_of(const ordered_json& line, std::string_view key)
{
    auto it = line.find(key);
    return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The line's time in the local zone, to the second.
std::string local_time(const std::string& iso)
{
    // When the text does not parse as ISO 8601, or formatting returns null, the original text is
    // shown unchanged.
    GDateTime* utc = g_date_time_new_from_iso8601(iso.c_str(), nullptr);
    if (!utc)
        return iso;
    GDateTime* local = g_date_time_to_local(utc);
    gchar* text = g_date_time_format(local, "%Y-%m-%d %H:%M:%S");
    std::string result = text ? text : iso;
    g_free(text);
    g_date_time_unref(local);
    g_date_time_unref(utc);
    return result;
}

// Builds the Outcome cell from up to three members; for example outcome "exited", exitCode 2 and
// message "boom" give "exited (2): boom", while a bare "approved" stays as it is.
std::string outcome_text(const ordered_json& line)
{
    std::string outcome = text_of(line, "outcome");
    if (auto code = line.find("exitCode"); code != line.end() && code->is_number_integer())
        outcome += fmt::format(" ({})", code->get<std::int64_t>());
    if (auto message = text_of(line, "message"); !message.empty())
        outcome += ": " + message;
    return outcome;
}

struct ActivityWindow {
    GtkWidget* window = nullptr;
    GtkListStore* store = nullptr;
    std::shared_ptr<activity::ActivityLog> log;
    std::uint64_t subscription = 0;

    // Inserts at position 0, so recent lines, which arrive oldest first, end with the newest on
    // top. When the count passes ROW_LIMIT the last row, the oldest, is removed; the 501st insert
    // therefore leaves 500 rows.
    void prepend(const ordered_json& line)
    {
        GtkTreeIter row;
        gtk_list_store_insert_with_values(store, &row, 0, TIME, local_time(text_of(line, "time")).c_str(), ORIGIN,
            text_of(line, "origin").c_str(), OPERATION, text_of(line, "operation").c_str(), WHAT, activity::summary(line).c_str(), OUTCOME,
            outcome_text(line).c_str(), -1);
        GtkTreeIter last;
        int rows = gtk_tree_model_iter_n_children(GTK_TREE_MODEL(store), nullptr);
        if (rows > ROW_LIMIT && gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(store), &last, nullptr, rows - 1))
            gtk_list_store_remove(store, &last);
    }
};

// The open window, if any (GTK thread only).
std::shared_ptr<ActivityWindow> g_open;

// Expanding columns (What, Outcome) take the spare width, ellipsize at the end and stay at least
// 120 pixels wide; the others are sized to their full text.
void add_column(GtkTreeView* view, const char* title, int column, bool expand)
{
    GtkCellRenderer* renderer = gtk_cell_renderer_text_new();
    // The short columns keep their whole text; the long ones give way.
    if (expand)
        g_object_set(renderer, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
    GtkTreeViewColumn* view_column = gtk_tree_view_column_new_with_attributes(title, renderer, "text", column, nullptr);
    gtk_tree_view_column_set_resizable(view_column, TRUE);
    gtk_tree_view_column_set_expand(view_column, expand);
    if (expand)
        gtk_tree_view_column_set_min_width(view_column, 120);
    gtk_tree_view_append_column(view, view_column);
}

} // namespace

void show_activity_window(shell::AppHandle& app, std::shared_ptr<activity::ActivityLog> log)
{
    // A second request while the window exists only raises it, so there is never more than one
    // subscription from this window.
    if (g_open) {
        gtk_window_present(GTK_WINDOW(g_open->window));
        return;
    }
    if (!log) {
        app_log::logger()->warn("Agent activity is unavailable: the activity log did not start");
        return;
    }
    auto state = std::make_shared<ActivityWindow>();
    state->log = log;
    state->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(state->window), std::string(AGENT_ACTIVITY_TITLE).c_str());
    gtk_window_set_default_size(GTK_WINDOW(state->window), 960, 480);

    state->store = gtk_list_store_new(COLUMNS, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
    GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(state->store));
    // From here the store is owned by the tree view; state->store is a borrowed pointer that stays
    // valid only while the view exists.
    g_object_unref(state->store); // the view holds it
    add_column(GTK_TREE_VIEW(view), "Time", TIME, false);
    add_column(GTK_TREE_VIEW(view), "Origin", ORIGIN, false);
    add_column(GTK_TREE_VIEW(view), "Operation", OPERATION, false);
    add_column(GTK_TREE_VIEW(view), "What", WHAT, true);
    add_column(GTK_TREE_VIEW(view), "Outcome", OUTCOME, true);

    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_container_add(GTK_CONTAINER(scrolled), view);

    // The file path is shown selectable, and ellipsized in the middle so both its start and the
    // file name stay visible.
    GtkWidget* place = gtk_label_new(log->file().c_str());
    gtk_label_set_selectable(GTK_LABEL(place), TRUE);
    gtk_label_set_ellipsize(GTK_LABEL(place), PANGO_ELLIPSIZE_MIDDLE);
    gtk_widget_set_halign(place, GTK_ALIGN_START);
    GtkWidget* open_folder = gtk_button_new_with_mnemonic("_Open Log Folder");
    auto* app_pointer = &app;
    // The handler reads the log through g_open rather than capturing it, so a click after the
    // window state is gone does nothing; the AppHandle passed as data must outlive the button.
    g_signal_connect(open_folder, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
        auto* app = static_cast<shell::AppHandle*>(data);
        if (!g_open)
            return;
        auto opened = app->opener().open_path(g_open->log->directory().string());
        if (!opened)
            app_log::logger()->warn("Could not open the activity log folder: {}", opened.error());
    }),
        app_pointer);

    GtkWidget* footer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(footer), 8);
    gtk_box_pack_start(GTK_BOX(footer), place, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(footer), open_folder, FALSE, FALSE, 0);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), scrolled, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(box), footer, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(state->window), box);

    // New lines arrive on the log's writer thread and are added on the GTK thread while the window lives.
    std::weak_ptr<ActivityWindow> weak = state;
    // The writer thread's line reference is only valid during the call, so the task captures a
    // copy; app is captured by reference and must outlive the subscription.
    auto subscription = log->subscribe([&app, weak](const ordered_json& line) {
        app.run_on_main([weak, line] {
            if (auto open = weak.lock())
                open->prepend(line);
        });
    });
    state->subscription = subscription.id;
    // Runs on the GTK thread before returning, so any task the listener posts meanwhile is
    // prepended after these recent lines, keeping the order.
    for (const auto& line : subscription.recent)
        state->prepend(line);

    // Unsubscribing waits for a listener call in progress; after the reset, tasks already posted
    // find the weak pointer expired and add nothing.
    g_signal_connect(state->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
        if (!g_open)
            return;
        g_open->log->unsubscribe(g_open->subscription);
        g_open.reset();
    }),
        nullptr);
    // Set only once the window is fully built, so the early returns above leave no partial state
    // behind.
    g_open = state;
    gtk_widget_show_all(state->window);
    app_log::logger()->info("Agent activity window opened");
}

} // namespace vantorix::app

/*
 * Tests get_or_create_id, which keeps a version-4 UUID as one hyphenated line in a file inside the
 * given directory and creates the directory and file on first use. An existing file is parsed
 * leniently and answered in canonical form, but never rewritten. A bad file gives the same error
 * on every call and is left as it is. Operating-system failures name the failed step and the path.
 * A forked-process race checks that concurrent first calls all answer the one id that ends up
 * stored.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lifecycle/environment_identity.h"
#include "lifecycle/temp_dir.h"
#include "util/uuid.h"

namespace {

using namespace vantorix::environment_identity;
using vantorix::testing::entries;
using vantorix::testing::read_file;
using vantorix::testing::TempDir;
using vantorix::testing::write_file;

// Every accepted spelling below must map to this lower-case hyphenated form.
constexpr std::string_view CANONICAL = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(EnvironmentIdentity, FirstCallCreatesTheIdFileAndLaterCallsAnswerTheSameId)
{
    TempDir root;
    auto dir = root / "share/com.vantorix.desktop";

    // The nested directory does not exist yet, so the first call creates it along with the file.
    auto id = get_or_create_id(dir);
    ASSERT_TRUE(id) << id.error();
    auto parsed = vantorix::util::Uuid::parse(*id);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->version(), 4);
    EXPECT_EQ(parsed->hyphenated(), *id);
    EXPECT_EQ(read_file(dir / ID_FILE_NAME), *id + "\n");
    // 37 bytes is the 36-character hyphenated id plus its trailing newline.
    EXPECT_EQ(read_file(dir / ID_FILE_NAME).size(), 37u);
    EXPECT_EQ(entries(dir), std::vector<std::string> { std::string(ID_FILE_NAME) }) << "no temporary file is left";

    // Later calls read the stored file instead of generating a new id. read_id on the file alone
    // gives the same answer.
    EXPECT_EQ(get_or_create_id(dir), id);
    EXPECT_EQ(read_id(dir / ID_FILE_NAME), id);
}

TEST(EnvironmentIdentity, AcceptsAnyUuidTextFormAndAnswersTheCanonicalForm)
{
    for (std::string_view content : {
             "67e55044-10b1-426f-9247-bb680e5fe0c8\n",
             "67e55044-10b1-426f-9247-bb680e5fe0c8",
             "67E55044-10B1-426F-9247-BB680E5FE0C8\n",
             "67e5504410b1426f9247bb680e5fe0c8",
             "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
             "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
             " \t\r\n67e55044-10b1-426f-9247-bb680e5fe0c8\r\n\n ",
             "\xC2\xA0"
             "67e55044-10b1-426f-9247-bb680e5fe0c8"
             "\xE3\x80\x80", // no-break and ideographic spaces
         }) {
        // Each spelling gets a fresh directory, so a file from an earlier case cannot be reused.
        TempDir dir;
        write_file(dir / ID_FILE_NAME, content);
        EXPECT_EQ(get_or_create_id(dir.path()), CANONICAL) << content;
        EXPECT_EQ(read_file(dir / ID_FILE_NAME), content) << "the file is never rewritten";
    }
}

// Errors come from two places: a version check after parsing, and the parser's own length and
// character messages. Content made only of whitespace trims to nothing, which gives "found 0". In
// the last case the space after the 36th character is reported at index 36.
TEST(EnvironmentIdentity, AnswersTheSameErrorForABadIdFileWithoutRepairingIt)
{
    struct Case {
        std::string_view content;
        std::string error;
    };
    for (const auto& [content, error] : std::initializer_list<Case> {
             { "c232ab00-9414-11ec-b3c8-9f6bdeced846\n", "Invalid environment identity version" },
             { "00000000-0000-0000-0000-000000000000", "Invalid environment identity version" },
             { "", "invalid length: expected 32 hexadecimal digits, or 36 characters in groups 8-4-4-4-12, found 0" },
             { " \n", "invalid length: expected 32 hexadecimal digits, or 36 characters in groups 8-4-4-4-12, found 0" },
             { "hello world", "invalid character: expected a hexadecimal digit or '-', found 'h' at index 0" },
             { "67e55044-10b1-426f-9247-bb680e5fe0c8 extra",
                 "invalid character: expected a hexadecimal digit or '-', found ' ' at index 36" },
         }) {
        TempDir dir;
        write_file(dir / ID_FILE_NAME, content);
        // Calling twice shows that the first failure does not replace the bad file with a fresh
        // id.
        for (int call = 0; call < 2; ++call) {
            auto id = get_or_create_id(dir.path());
            ASSERT_FALSE(id) << content;
            EXPECT_EQ(id.error(), error) << content;
        }
        EXPECT_EQ(read_file(dir / ID_FILE_NAME), content);
        EXPECT_EQ(entries(dir.path()), std::vector<std::string> { std::string(ID_FILE_NAME) });
    }
}

// Each block makes one step fail (read, directory creation or open) and checks that the message
// carries the quoted path and the OS error text.
TEST(EnvironmentIdentity, AnswersOperatingSystemErrorsNamingTheFailedStep)
{
    {
        TempDir dir;
        // The last byte is not valid UTF-8, so the read step rejects the file before any UUID
        // parsing.
        write_file(dir / ID_FILE_NAME, "67e55044-10b1-426f-9247-bb680e5fe0c\xff");
        auto id = get_or_create_id(dir.path());
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error(), fmt::format("Could not read \"{}\": the file is not valid UTF-8 text", (dir / ID_FILE_NAME).string()));
    }
    {
        TempDir dir;
        // A directory at the id path makes the read step fail.
        std::filesystem::create_directory(dir / ID_FILE_NAME);
        auto id = get_or_create_id(dir.path());
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error(),
            fmt::format("Could not read \"{}\": Is a directory (os error 21)", (dir / ID_FILE_NAME).string()));
    }
    {
        TempDir dir;
        write_file(dir / "file", "");
        // A regular file in the middle of the path makes directory creation fail.
        auto id = get_or_create_id(dir / "file" / "data");
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error(), fmt::format("Could not create the directory \"{}\": Not a directory (os error 20)", (dir / "file" / "data").string()));
    }
    {
        // A dangling link at the id path is left alone: the link step finds the name taken.
        TempDir dir;
        std::filesystem::create_symlink(dir / "missing", dir / ID_FILE_NAME);
        // The id is not written through the dangling link. The link survives and stays the only
        // entry.
        auto id = get_or_create_id(dir.path());
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error(), fmt::format("Could not open \"{}\": No such file or directory (os error 2)", (dir / ID_FILE_NAME).string()));
        EXPECT_TRUE(std::filesystem::is_symlink(dir / ID_FILE_NAME));
        EXPECT_EQ(entries(dir.path()), std::vector<std::string> { std::string(ID_FILE_NAME) });
    }
}

// Several processes released at the same moment on one fresh directory must agree on one id.
TEST(EnvironmentIdentity, ProcessesRacingOnAFreshDirectoryAllAnswerTheWinnersId)
{
    // Twenty rounds of six processes raise the chance that the creation attempts overlap.
    constexpr int ROUNDS = 20;
    constexpr int PROCESSES = 6;
    for (int round = 0; round < ROUNDS; ++round) {
        TempDir root;
        auto dir = root / "data";

        // Both ends are inherited by every child. Each child closes its write end, so only the
        // parent's copy keeps the reads blocked until the parent closes it.
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<std::pair<pid_t, int>> children;
        for (int i = 0; i < PROCESSES; ++i) {
            // Each child gets its own result pipe, which carries "ok <id>" or "error <message>"
            // back to the parent.
            int result[2];
            ASSERT_EQ(::pipe(result), 0);
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(gate[1]);
                ::close(result[0]);
                char byte;
                // Blocks until the parent closes its end of the gate, which releases every child.
                (void)!::read(gate[0], &byte, 1);
                auto id = get_or_create_id(dir);
                std::string answer = id ? "ok " + *id : "error " + id.error();
                (void)!::write(result[1], answer.data(), answer.size());
                ::_exit(0);
            }
            ::close(result[1]);
            // The parent closes its write end beforehand, so reading this end reaches end-of-file
            // once the child exits.
            children.emplace_back(pid, result[0]);
        }
        ::close(gate[0]);
        ::close(gate[1]);

        std::vector<std::string> answers;
        for (auto [pid, fd] : children) {
            std::string answer;
            char buffer[256];
            ssize_t got;
            // Reads until end-of-file, because an answer might not arrive in a single read.
            while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
                answer.append(buffer, static_cast<std::size_t>(got));
            ::close(fd);
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            answers.push_back(answer);
        }

        // substr(0, 36) drops the newline so the stored id can be compared with each child's
        // answer.
        auto stored = read_file(dir / ID_FILE_NAME);
        ASSERT_EQ(stored.size(), 37u) << "round " << round;
        for (const auto& answer : answers)
            EXPECT_EQ(answer, "ok " + stored.substr(0, 36)) << "round " << round;
        EXPECT_EQ(entries(dir), std::vector<std::string> { std::string(ID_FILE_NAME) }) << "round " << round;
    }
}

} // namespace

/*
 * Unit tests for the update safety rules. UpdateGate counts live operation guards and admits an
 * installation only when no install is underway, no unconfirmed stop was marked and no work is
 * active. A check-running flag lets one check in at a time, and valid_version sets the version
 * syntax. The pending-update receipt is written by write_receipt or prepare_installation before
 * installing, then read, judged and deleted by verify_receipt_at_start at the next start. The
 * fixture tests work inside a fresh TempDir and compare refusal strings, so a success shows as "".
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <utility>

#include "lifecycle/temp_dir.h"
#include "updates/update_safety.h"

namespace {

using namespace vantorix::update_safety;
using vantorix::testing::entries;
using vantorix::testing::read_file;
using vantorix::testing::TempDir;
using vantorix::testing::UmaskGuard;
using vantorix::testing::write_file;

// Turns a void result into its error text, or "" on success, so each expectation compares one
// string against the exported refusal constants.
std::string refusal(std::expected<void, std::string> result) { return result ? "" : result.error(); }

TEST(UpdateGate, AdmitsAnInstallationOnlyOnceTheLastOperationIsDropped)
{
    UpdateGate gate;
    // Operation guards come back inside an expected, and holding one counts as active work until
    // it is destroyed or assigned over.
    auto command = gate.operation();
    ASSERT_TRUE(command);
    // Moving the guard into its own optional lets the test drop the moved-to guard alone while the
    // moved-from shell stays in command.
    std::optional<Operation> moved(std::move(*command));
    auto pty = gate.operation();
    ASSERT_TRUE(pty);
    // Only two guards count here, the moved-to one and pty; the moved-from shell in command is not
    // counted.
    EXPECT_EQ(gate.snapshot().active_operations, 2u);

    EXPECT_EQ(refusal(gate.admit_installation()), INSTALL_REFUSED_ACTIVE_WORK);
    // The moved-from guard released nothing; dropping the moved-to one releases its operation.
    moved.reset();
    EXPECT_EQ(gate.snapshot().active_operations, 1u);
    EXPECT_EQ(refusal(gate.admit_installation()), INSTALL_REFUSED_ACTIVE_WORK);
    // Assigning over a guard releases the operation it held.
    *pty = std::move(*gate.operation());
    // The temporary guard briefly makes two, but assigning it into pty releases pty's old
    // operation, so the count ends at 1 rather than 2.
    EXPECT_EQ(gate.snapshot().active_operations, 1u);
    // Replacing the expected with an error destroys the guard it held, which was the last active
    // operation.
    pty = std::unexpected("dropped");

    EXPECT_EQ(gate.snapshot().active_operations, 0u);
    EXPECT_EQ(refusal(gate.admit_installation()), "");
}

TEST(UpdateGate, RefusesNewWorkWhileInstallingUntilTheInstallationFails)
{
    UpdateGate gate;
    // From here operation() is refused until installation_failed clears the installing state.
    ASSERT_TRUE(gate.admit_installation());

    auto refused = gate.operation();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), OPERATION_REFUSED_INSTALLING);
    EXPECT_EQ(refusal(gate.admit_installation()), INSTALL_REFUSED_ALREADY_INSTALLING);

    // Only a failed installation returns the gate to normal work; meanwhile a second admission
    // gets its own distinct message.
    gate.installation_failed();
    EXPECT_TRUE(gate.operation());
    EXPECT_EQ(gate.snapshot().active_operations, 0u);
}

TEST(UpdateGate, AnUnconfirmedStopBlocksInstallationsForTheSessionButNotWork)
{
    UpdateGate gate;
    // The mark outlives the operation taken and dropped below, so admission stays refused before
    // and after it.
    gate.mark_unconfirmed_stop();

    EXPECT_EQ(refusal(gate.admit_installation()), INSTALL_REFUSED_UNCONFIRMED_STOP);
    {
        auto operation = gate.operation();
        EXPECT_TRUE(operation);
    }
    EXPECT_EQ(refusal(gate.admit_installation()), INSTALL_REFUSED_UNCONFIRMED_STOP);
    // A refused admission never sets installing.
    EXPECT_FALSE(gate.snapshot().installing);
}

TEST(UpdateGate, ChecksAdmissionInTheDocumentedOrder)
{
    // Installing and registered work exclude each other, so these are all the combinations.
    struct Case {
        bool installing;
        bool unconfirmed_stop;
        bool active;
        std::string_view expected;
    };
    // Each row sets several conditions at once, so the expected message shows which check wins:
    // installing beats an unconfirmed stop, and an unconfirmed stop beats active work.
    const Case cases[] = {
        { true, true, false, INSTALL_REFUSED_ALREADY_INSTALLING },
        { false, true, true, INSTALL_REFUSED_UNCONFIRMED_STOP },
        { false, false, true, INSTALL_REFUSED_ACTIVE_WORK },
        { false, false, false, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.installing << c.unconfirmed_stop << c.active);
        UpdateGate gate;
        if (c.installing)
            ASSERT_TRUE(gate.admit_installation());
        // The error branch means "no guard"; keeping operation alive across the admit call below
        // keeps the work active.
        auto operation = c.active ? gate.operation() : std::unexpected(std::string("none"));
        if (c.unconfirmed_stop)
            gate.mark_unconfirmed_stop();
        EXPECT_EQ(refusal(gate.admit_installation()), c.expected);
    }
}

TEST(UpdateGate, CheckRunningLetsOnlyOneCheckIn)
{
    // The flag is not tied to any gate, so each successful acquire here is released before the
    // test ends to leave it free.
    ASSERT_TRUE(try_acquire_check_running());
    EXPECT_FALSE(try_acquire_check_running());
    release_check_running();
    EXPECT_TRUE(try_acquire_check_running());
    release_check_running();
}

TEST(UpdateVersion, FollowsTheVersionRule)
{
    // 80 nines pass and 81 fail, so length is capped at 80; empty text, a leading letter or
    // hyphen, space, underscore, slash, newline and non-ASCII bytes are all rejected.
    const std::pair<std::string, bool> cases[] = {
        { "1.2.3", true },
        { "1.2.3-beta+7", true },
        { "0", true },
        { "2024.10.01-rc.1+build.5", true },
        { std::string(80, '9'), true },
        { std::string(81, '9'), false },
        { "", false },
        { "v1.2.3", false },
        { "-1.2", false },
        { "1.2 3", false },
        { "1.2_3", false },
        { "1.2/3", false },
        { "1.2.3\n", false },
        { "1.\xC3\xA9", false },
    };
    for (const auto& [version, valid] : cases)
        EXPECT_EQ(valid_version(version), valid) << version;
}

class PendingUpdateReceipt : public ::testing::Test {
protected:
    // The receipt sits directly under the data directory under RECEIPT_FILE_NAME.
    std::filesystem::path receipt_path() const { return dir / std::string(RECEIPT_FILE_NAME); }

    TempDir dir;
};

TEST_F(PendingUpdateReceipt, IsWrittenAtomicallyAsCompactJsonWithMode0600)
{
    // With the umask cleared, a mode of 0600 must come from the writer itself rather than from
    // masking.
    UmaskGuard umask(0);
    auto data_dir = dir / "nested" / "data";
    // The nested data directory does not exist yet, so write_receipt creates it; the second write
    // replaces the first.
    ASSERT_TRUE(write_receipt(data_dir, "1.4.0", "1.5.0"));
    ASSERT_TRUE(write_receipt(data_dir, "1.4.0", "1.5.1-beta+2"));

    auto path = data_dir / std::string(RECEIPT_FILE_NAME);
    EXPECT_EQ(read_file(path), R"({"from":"1.4.0","target":"1.5.1-beta+2"})");
    struct stat info { };
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // Only the receipt is left, so no temporary file from the atomic write lingers.
    EXPECT_EQ(entries(data_dir), std::vector<std::string> { std::string(RECEIPT_FILE_NAME) });
}

TEST_F(PendingUpdateReceipt, WriteFailuresAreReportedAndLeaveNothingBehind)
{
    // Putting a file at "file" makes a data path that runs through a regular file, so its folders
    // cannot be created.
    write_file(dir / "file", "x");
    // The receipt's name is taken by a non-empty folder, so the final rename fails.
    std::filesystem::create_directories(receipt_path() / "occupied");

    struct Case {
        std::filesystem::path data_dir;
        std::string from;
        std::string target;
        std::string_view expected;
    };
    // The first three rows fail validation before anything touches the disk: equal versions, a
    // leading letter and an empty from.
    const Case cases[] = {
        { dir.path(), "1.4.0", "1.4.0", RECEIPT_INVALID_VERSION },
        { dir.path(), "1.4.0", "v1.5.0", RECEIPT_INVALID_VERSION },
        { dir.path(), "", "1.5.0", RECEIPT_INVALID_VERSION },
        { dir / "file" / "data", "1.4.0", "1.5.0", RECEIPT_FOLDER_FAILED },
        { dir.path(), "1.4.0", "1.5.0", RECEIPT_WRITE_FAILED },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data_dir.string() + " " + c.from + " -> " + c.target);
        EXPECT_EQ(refusal(write_receipt(c.data_dir, c.from, c.target)), c.expected);
        // After every failure the directory holds only the two entries set up above, with the
        // receipt's name still the occupied folder, so no temporary file survives.
        EXPECT_EQ(entries(dir.path()), (std::vector<std::string> { "file", std::string(RECEIPT_FILE_NAME) }));
    }
}

TEST_F(PendingUpdateReceipt, PreparationClearsTheInstallingFlagWhenTheReceiptFails)
{
    UpdateGate gate;
    // Equal versions fail at the receipt step after admission, so the gate must roll installing
    // back or operation() would stay refused.
    EXPECT_EQ(refusal(prepare_installation(gate, dir.path(), "1.4.0", "1.4.0")), RECEIPT_INVALID_VERSION);
    EXPECT_FALSE(gate.snapshot().installing);
    EXPECT_TRUE(gate.operation());

    {
        auto busy = gate.operation();
        // Admission is checked before writing, so with work active no receipt appears.
        EXPECT_EQ(refusal(prepare_installation(gate, dir.path(), "1.4.0", "1.5.0")), INSTALL_REFUSED_ACTIVE_WORK);
        EXPECT_FALSE(std::filesystem::exists(receipt_path()));
    }

    // On success the gate stays installing and the receipt is on disk.
    EXPECT_EQ(refusal(prepare_installation(gate, dir.path(), "1.4.0", "1.5.0")), "");
    EXPECT_TRUE(gate.snapshot().installing);
    EXPECT_TRUE(std::filesystem::exists(receipt_path()));
}

TEST_F(PendingUpdateReceipt, IsJudgedAgainstTheRunningVersionAndAlwaysDeleted)
{
    const std::string receipt = R"({"from":"1.4.0","target":"1.5.0"})";
    // Pads with trailing spaces, which still parse, so size alone decides the 1024 and 1025 byte
    // rows.
    const auto padded = [](std::string text, std::size_t size) {
        text.resize(size, ' ');
        return text;
    };
    struct Case {
        const char* name;
        std::string content;
        std::string current;
        VerificationOutcome expected;
    };
    const auto unavailable = VerificationOutcome::Unavailable;
    // The running version decides the outcome: equal to target gives Verified, equal to from gives
    // DidNotFinish, anything else gives NothingToDo, and any malformed or oversized receipt gives
    // Unavailable.
    const Case cases[] = {
        { "updated", receipt, "1.5.0", VerificationOutcome::Verified },
        { "still the old version", receipt, "1.4.0", VerificationOutcome::DidNotFinish },
        { "some other version", receipt, "1.6.0", VerificationOutcome::NothingToDo },
        { "white space and other key order", " {\"target\": \"1.5.0\",\n \"from\": \"1.4.0\"}\n", "1.5.0",
            VerificationOutcome::Verified },
        { "exactly 1024 bytes", padded(receipt, 1024), "1.5.0", VerificationOutcome::Verified },
        { "1025 bytes", padded(receipt, 1025), "1.5.0", unavailable },
        { "extra key", R"({"from":"1.4.0","target":"1.5.0","at":"now"})", "1.5.0", unavailable },
        { "missing key", R"({"target":"1.5.0"})", "1.5.0", unavailable },
        { "number", R"({"from":"1.4.0","target":150})", "1.5.0", unavailable },
        { "target begins with a letter", R"({"from":"1.4.0","target":"v1.5.0"})", "v1.5.0", unavailable },
        { "equal versions", R"({"from":"1.5.0","target":"1.5.0"})", "1.5.0", unavailable },
        { "array", R"(["1.4.0","1.5.0"])", "1.5.0", unavailable },
        { "not JSON", "from=1.4.0", "1.5.0", unavailable },
        { "trailing garbage", receipt + "x", "1.5.0", unavailable },
        { "empty", "", "1.5.0", unavailable },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(receipt_path(), c.content);
        auto verification = verify_receipt_at_start(dir.path(), c.current);
        EXPECT_EQ(verification.outcome, c.expected);
        // The receipt is deleted whatever the outcome.
        EXPECT_FALSE(std::filesystem::exists(receipt_path()));
        // The parsed receipt is compared only for the outcomes that rest on its contents matching
        // the running version.
        if (c.expected == VerificationOutcome::Verified || c.expected == VerificationOutcome::DidNotFinish)
            EXPECT_EQ(verification.receipt, (Receipt { "1.4.0", "1.5.0" }));
    }
}

TEST_F(PendingUpdateReceipt, UnusualPathsAreUnavailableAndNeverFollowed)
{
    // A link to a valid receipt: the link goes, its target stays.
    write_file(dir / "elsewhere.json", R"({"from":"1.4.0","target":"1.5.0"})");
    // A symlink stands where the receipt belongs.
    std::filesystem::create_symlink(dir / "elsewhere.json", receipt_path());
    EXPECT_EQ(verify_receipt_at_start(dir.path(), "1.5.0").outcome, VerificationOutcome::Unavailable);
    EXPECT_FALSE(std::filesystem::is_symlink(receipt_path()));
    EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere.json"));

    // A folder cannot be deleted as a file; that too is unavailable, and start-up goes on.
    std::filesystem::create_directory(receipt_path());
    EXPECT_EQ(verify_receipt_at_start(dir.path(), "1.5.0").outcome, VerificationOutcome::Unavailable);
    EXPECT_TRUE(std::filesystem::is_directory(receipt_path()));

    // The data directory's path runs through a file.
    EXPECT_EQ(verify_receipt_at_start(dir / "elsewhere.json", "1.5.0").outcome, VerificationOutcome::Unavailable);
}

TEST_F(PendingUpdateReceipt, NothingToDoWithoutAReceiptOrADataDirectory)
{
    EXPECT_EQ(verify_receipt_at_start(dir.path(), "1.5.0").outcome, VerificationOutcome::NothingToDo);
    // With no data directory there is nowhere to look, which counts as nothing to do.
    EXPECT_EQ(verify_receipt_at_start(std::nullopt, "1.5.0").outcome, VerificationOutcome::NothingToDo);
}

TEST_F(PendingUpdateReceipt, AWrittenReceiptIsVerifiedByTheNextStartOnce)
{
    ASSERT_TRUE(write_receipt(dir.path(), "1.0.4", "1.1.0"));
    auto verification = verify_receipt_at_start(dir.path(), "1.1.0");
    EXPECT_EQ(verification.outcome, VerificationOutcome::Verified);
    EXPECT_EQ(verification.receipt, (Receipt { "1.0.4", "1.1.0" }));
    // The first start deleted the receipt, so a second start finds nothing.
    EXPECT_EQ(verify_receipt_at_start(dir.path(), "1.1.0").outcome, VerificationOutcome::NothingToDo);
}

} // namespace

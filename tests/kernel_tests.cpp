// The kernel pass on the scripted host's fake clock: the inactivity watch and its warning, the
// caller's time charged by the minute with its warnings, the carrier, every way the kernel
// ends a session with its errorlevel, the sysop's keys in their order, the program's hot keys,
// the chat key while a hook runs, the sysop shell, and the guard against re-entry.

#include "tests/support/session_test.h"

#include "door/internal.h"
#include "vpc/machine.h"

#include <cstdio>
#include <cstring>

using namespace testing_support;

namespace {

constexpr int STOPPED = -3; // the test ended the wait itself

struct Message {
    int32_t at; // seconds after start-up
    std::string text;
    bool operator==(const Message&) const = default;
};

void PrintTo(const Message& message, std::ostream* out)
{
    *out << "{" << message.at << ", \"" << message.text << "\"}";
}

std::vector<Message> messages;
int32_t session_start = 0;
int kernel_passes = 0;
int hot_calls = 0;
ScriptedHost* hook_host = nullptr; // for the hooks, which take no arguments
std::vector<unsigned char> personality_codes;
std::vector<int> local_keys;
std::vector<std::string> events;

void record_message(char* text)
{
    messages.push_back({_clock_seconds() - session_start, text});
}

void count_pass()
{
    ++kernel_passes;
}

void count_hot_call()
{
    ++hot_calls;
}

void reenter_from_hook()
{
    ++kernel_passes;
    od_kernel();
}

void reenter_from_message(char* text)
{
    record_message(text);
    od_kernel();
}

void recording_personality(unsigned char code)
{
    personality_codes.push_back(code);
    pdef_lintel(code);
}

void record_local_key(int key)
{
    local_keys.push_back(key);
}

void note(const char* what)
{
    events.push_back(std::string(what) + (_doing_cs_hook ? " in hook" : ""));
}

std::string time_warning(int minutes)
{
    char text[160];
    std::snprintf(text, sizeof text, od_control.od_time_warning, minutes);
    return text;
}

class Kernel : public SessionTest {
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        messages.clear();
        session_start = 0;
        kernel_passes = hot_calls = 0;
        hook_host = nullptr;
        personality_codes.clear();
        local_keys.clear();
        events.clear();
    }

    void start_watched()
    {
        start_local();
        watch_messages();
    }

    void start_remote_watched()
    {
        start_remote();
        watch_messages();
    }

    void watch_messages()
    {
        session_start = start_seconds;
        od_control.od_time_msg_func = record_message;
    }

    // Waits for keys, reading them, until the session ends or the test stops it.
    int idle()
    {
        return run_until_exit([] {
            for (;;)
                od_get_key(TRUE);
        });
    }

    void stop_after(int32_t seconds, std::function<void()> also = {})
    {
        meanwhile = [this, seconds, also] {
            if (also)
                also();
            if (seconds_since_start() >= seconds)
                throw ProcessEnded{STOPPED};
        };
    }

    // Runs `action` once when the session reaches `seconds`.
    void at_second(int32_t seconds, std::function<void()> action)
    {
        meanwhile = [this, seconds, action, done = false]() mutable {
            if (!done && seconds_since_start() >= seconds) {
                done = true;
                action();
            }
        };
    }

    int ring_keys() const { return (b_head + _in_buf_size - b_tail) % _in_buf_size; }
};

// ---- Inactivity ----

TEST_F(Kernel, InactivityWarnsAfter190SecondsAndEndsAfter200)
{
    start_watched();
    EXPECT_EQ(idle(), 4);
    EXPECT_EQ(messages, (std::vector<Message>{{191, od_control.od_inactivity_warning},
                                              {201, od_control.od_inactivity_timeout}}));
    EXPECT_EQ(_exitreason, 4);
}

// A key after the warning also starts a new idle period with a warning of its own.
TEST_F(Kernel, ASysopKeyStartsANewIdlePeriod)
{
    start_watched();
    at_second(195, [this] { host->type_text("x"); });
    EXPECT_EQ(idle(), 4);
    EXPECT_EQ(messages, (std::vector<Message>{{191, od_control.od_inactivity_warning},
                                              {386, od_control.od_inactivity_warning},
                                              {396, od_control.od_inactivity_timeout}}));
}

// Even a key thrown away because the caller's keyboard is off shows he is there.
TEST_F(Kernel, ADiscardedCallerKeyStartsANewIdlePeriod)
{
    start_remote_watched();
    od_control.od_user_keyboard_on = FALSE;
    at_second(150, [this] { host->caller_sends(CALLER_PORT, "x"); });
    EXPECT_EQ(idle(), 4);
    EXPECT_EQ(messages, (std::vector<Message>{{341, od_control.od_inactivity_warning},
                                              {351, od_control.od_inactivity_timeout}}));
    EXPECT_EQ(ring_keys(), 0);
}

TEST_F(Kernel, WatchSwitchedOnLaterStartsTheIdleClockThen)
{
    start_watched();
    od_control.od_inactivity = 0;
    at_second(1000, [] { od_control.od_inactivity = 200; });
    EXPECT_EQ(idle(), 4);
    EXPECT_EQ(messages, (std::vector<Message>{{1191, od_control.od_inactivity_warning},
                                              {1201, od_control.od_inactivity_timeout}}));
}

// A shell or a chat longer than the idle time, with a key typed ahead that the pass which ran
// it reads afterwards: the key starts a new idle period when the shell or chat ended. A chat
// the sysop asked for while the after-chat hook of a short one ran is served after it, in the
// same pass.
enum class Pause { shell, chat, chat_asked_in_a_hook };

struct LongPauseCase {
    const char* name;
    Pause pause;
    bool caller_key; // the key typed ahead comes from the caller, else from the sysop
};

void PrintTo(const LongPauseCase& c, std::ostream* out)
{
    *out << c.name;
}

class LongPause : public Kernel, public ::testing::WithParamInterface<LongPauseCase> {};

std::function<void()> type_ahead;
int chats_ended = 0;

TEST_P(LongPause, AKeyTypedAheadStartsANewIdlePeriodWhenItEnds)
{
    const LongPauseCase& c = GetParam();
    c.caller_key ? start_remote_watched() : start_watched();
    type_ahead = [this, c] {
        if (c.caller_key)
            host->caller_sends(CALLER_PORT, "y");
        else
            host->type_text("y");
    };
    if (c.pause != Pause::shell) {
        od_set_attrib(od_control.od_chat_colour1); // no colour to put back after chat
        od_control.od_cafter_chat = [] { type_ahead(); };
        meanwhile = [this] {
            if (seconds_since_start() >= 205)
                host->type_key(keys::ESC);
            else if (host->waits % 1000 == 0)
                host->type_text(".");
        };
    }
    if (c.pause == Pause::chat) {
        host->type_key(keys::ALT_C);
    } else if (c.pause == Pause::chat_asked_in_a_hook) {
        hook_host = host;
        chats_ended = 0;
        od_control.od_cafter_chat = [] {
            if (++chats_ended > 1) {
                type_ahead();
                return;
            }
            hook_host->type_key(keys::ALT_C);
            od_kernel();
        };
        meanwhile = [this] {
            if (chats_ended == 0 || seconds_since_start() >= 205)
                host->type_key(keys::ESC);
            else if (host->waits % 1000 == 0)
                host->type_text(".");
        };
        host->type_key(keys::ALT_C);
    } else {
        write_file("COMMAND.COM", "");
        ChildScript shell;
        shell.duration_ms = 205000;
        shell.while_running = type_ahead;
        host->child_scripts.push_back(shell);
        host->type_key(keys::ALT_J);
    }
    EXPECT_EQ(run_until_exit([] {
                  od_kernel();
                  od_kernel();
              }),
              -1);
    EXPECT_GE(seconds_since_start(), 205);
    EXPECT_TRUE(messages.empty());
}

INSTANTIATE_TEST_SUITE_P(ShellOrChat, LongPause,
                         ::testing::Values(LongPauseCase{"ShellThenSysopKey", Pause::shell, false},
                                           LongPauseCase{"ShellThenCallerKey", Pause::shell, true},
                                           LongPauseCase{"ChatThenSysopKey", Pause::chat, false},
                                           LongPauseCase{"ChatThenCallerKey", Pause::chat, true},
                                           LongPauseCase{"ChatAskedInAHookThenSysopKey",
                                                         Pause::chat_asked_in_a_hook, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Time limit ----

TEST_F(Kernel, TimeWarningsAtThreeTwoOneAndZeroThenTheEnd)
{
    start_watched();
    od_control.od_inactivity = 0;
    od_control.user_timelimit = 4;
    EXPECT_EQ(idle(), 3);
    EXPECT_EQ(messages, (std::vector<Message>{{60, time_warning(3)},
                                              {120, time_warning(2)},
                                              {180, time_warning(1)},
                                              {240, time_warning(0)},
                                              {240, od_control.od_no_time}}));
    EXPECT_EQ(od_control.user_timelimit, 0);
}

TEST_F(Kernel, OnlyOneMinuteIsChargedPerPass)
{
    start_local();
    od_control.od_inactivity = 0;
    advance_seconds(300);
    od_kernel();
    EXPECT_EQ(od_control.user_timelimit, 59);
    od_kernel();
    EXPECT_EQ(od_control.user_timelimit, 58);
}

TEST_F(Kernel, DisabledTimeLimitChargesMinutesButNeverWarnsOrEnds)
{
    start_watched();
    od_control.od_inactivity = 0;
    od_control.od_disable |= DISABLE_TIME_LIMIT;
    od_control.user_timelimit = 1;
    stop_after(185);
    EXPECT_EQ(idle(), STOPPED);
    EXPECT_EQ(od_control.user_timelimit, -2);
    EXPECT_TRUE(messages.empty());
}

struct TimeKeyCase {
    int16_t minutes;
    uint16_t key;
    int16_t after;
};

void PrintTo(const TimeKeyCase& c, std::ostream* out)
{
    *out << (c.key == keys::UP ? "up" : "down") << " at " << c.minutes << " minutes";
}

class TimeKeys : public Kernel, public ::testing::WithParamInterface<TimeKeyCase> {};

TEST_P(TimeKeys, ChangeTheMinutesWithinTheirBounds)
{
    start_local();
    od_control.user_timelimit = GetParam().minutes;
    host->type_key(GetParam().key);
    od_kernel();
    EXPECT_EQ(od_control.user_timelimit, GetParam().after);
    EXPECT_EQ(ring_keys(), 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, TimeKeys,
                         ::testing::Values(TimeKeyCase{30, keys::UP, 31},
                                           TimeKeyCase{30, keys::DOWN, 29},
                                           TimeKeyCase{1439, keys::UP, 1440},
                                           TimeKeyCase{1440, keys::UP, 1440}));

TEST_F(Kernel, LessTimeToZeroEndsTheSessionInTheSamePass)
{
    start_watched();
    od_control.user_timelimit = 1;
    host->type_key(keys::DOWN);
    EXPECT_EQ(run_until_exit([] { od_kernel(); }), 3);
    EXPECT_EQ(messages, (std::vector<Message>{{0, od_control.od_no_time}}));
}

// Without the message hook the texts go to the caller and the local screen.
TEST_F(Kernel, MessagesAreShownWithoutTheHook)
{
    start_local();
    od_control.od_inactivity = 0;
    od_control.user_timelimit = 3;
    advance_seconds(60);
    od_kernel();
    bool shown = false;
    for (int row = 1; row <= 23; ++row)
        shown |=
            screen_row(*host, row).find("WARNING: You only have 2 minute(s)") != std::string::npos;
    EXPECT_TRUE(shown);
}

// ---- Ends of the session ----

struct EndCase {
    const char* name;
    void (*arrange)(ScriptedHost& host);
    int reason;
};

void PrintTo(const EndCase& end, std::ostream* out)
{
    *out << end.name;
}

const EndCase END_CASES[] = {
    {"SysopHangUp", [](ScriptedHost& h) { h.type_key(keys::ALT_H); }, 2},
    {"SysopLockOut", [](ScriptedHost& h) { h.type_key(keys::ALT_L); }, 2},
    {"SysopDropToBbs", [](ScriptedHost& h) { h.type_key(keys::ALT_D); }, 5},
    {"TimeUsedUp",
     [](ScriptedHost& h) {
         od_control.user_timelimit = 1;
         h.type_key(keys::DOWN);
     },
     3},
    {"Inactivity",
     [](ScriptedHost& h) {
         od_kernel(); // the first pass starts the idle clock
         h.advance_ms(201000);
     },
     4},
};

class SessionEnd : public Kernel,
                   public ::testing::WithParamInterface<std::tuple<EndCase, bool>> {};

// The table of od_errorlevel replaces each reason r by od_errorlevel[r + 1]: here 10 (r + 1).
TEST_P(SessionEnd, EndsWithItsReasonOrTheProgramsErrorlevel)
{
    auto [end, use_table] = GetParam();
    start_local();
    if (use_table) {
        const uint8_t table[8] = {1, 10, 20, 30, 40, 50, 60, 70};
        std::memcpy(od_control.od_errorlevel, table, sizeof table);
    }
    end.arrange(*host);
    EXPECT_EQ(run_until_exit([] { od_kernel(); }), use_table ? 10 * (end.reason + 1) : end.reason);
    EXPECT_EQ(_exitreason, end.reason);
}

INSTANTIATE_TEST_SUITE_P(Ways, SessionEnd,
                         ::testing::Combine(::testing::ValuesIn(END_CASES), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "WithTable" : "");
                         });

// With od_noexit the door exit comes back; the reading call then returns instead of starting
// the door again, and a chat running above the pass ends with it.
TEST_F(Kernel, WithNoexitAnEndedSessionReturnsNoKey)
{
    start_local();
    od_control.od_noexit = TRUE;
    host->type_key(keys::ALT_H);
    EXPECT_EQ(run_until_exit([] { EXPECT_EQ(od_get_key(TRUE), 0); }), -1);
    EXPECT_EQ(inited, FALSE);
    EXPECT_EQ(kernal_active, FALSE);
}

TEST_F(Kernel, WithNoexitAnEndedSessionEndsTheChat)
{
    start_local();
    od_control.od_noexit = TRUE;
    od_control.od_cafter_chat = [] { note("after chat"); };
    meanwhile = [this] {
        if (host->waits == 1)
            host->type_key(keys::ALT_D);
    };
    EXPECT_EQ(run_until_exit([] { od_chat(); }), -1);
    EXPECT_EQ(inited, FALSE);
    EXPECT_EQ(od_control.od_chat_active, FALSE);
    EXPECT_TRUE(events.empty());
}

// A chat started by the chat key in a pass, in which the session ends under od_noexit: the pass
// that ran it stops there. Going on, it would serve the status redraw asked for meanwhile and
// start the door again.
TEST_F(Kernel, WithNoexitASessionEndedInChatEndsThePassThatRanIt)
{
    start_local();
    od_control.od_noexit = TRUE;
    host->type_key(keys::ALT_C);
    meanwhile = [this] {
        if (host->waits == 1) {
            host->type_key(keys::ALT_D);
            od_control.od_update_status_now = TRUE;
        }
    };
    EXPECT_EQ(run_until_exit([] { od_kernel(); }), -1);
    EXPECT_EQ(inited, FALSE);
    EXPECT_EQ(od_control.od_chat_active, FALSE);
}

TEST_F(Kernel, LockOutTakesTheCallersSecurityFirst)
{
    start_local();
    od_control.user_security = 100;
    host->type_key(keys::ALT_L);
    EXPECT_EQ(run_until_exit([] { od_kernel(); }), 2);
    EXPECT_EQ(od_control.user_security, 0);
}

TEST_F(Kernel, CarrierLossEndsSilentlyWithErrorlevel1)
{
    start_remote_watched();
    od_control.od_inactivity = 0;
    at_second(2, [this] { caller().carrier = false; });
    EXPECT_EQ(idle(), 1);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(caller().dtr_drops, 0);
}

TEST_F(Kernel, CarrierLossTakesItsErrorlevelFromTheTable)
{
    start_remote();
    const uint8_t table[8] = {1, 10, 20, 30, 40, 50, 60, 70};
    std::memcpy(od_control.od_errorlevel, table, sizeof table);
    caller().carrier = false;
    EXPECT_EQ(run_until_exit([] { od_kernel(); }), 20);
}

TEST_F(Kernel, CarrierWatchCanBeSwitchedOff)
{
    start_remote();
    od_control.od_disable |= DISABLE_CARRIER_WATCH;
    stop_after(10, [this] {
        if (seconds_since_start() >= 2)
            caller().carrier = false;
    });
    EXPECT_EQ(idle(), STOPPED);
}

// A local session has no line to watch: no carrier, nothing from a caller. Here COM1 is there
// without a carrier and the record names it, driven through the FOSSIL: a local session still
// never asks.
TEST_F(Kernel, LocalSessionHasNoCarrierWatch)
{
    vpc::Settings settings;
    settings.lines[CALLER_PORT] = "scripted";
    start_local({}, settings);
    caller().carrier = false;
    od_control.port = CALLER_PORT;
    od_control.od_com_method = 1; // a FOSSIL driver
    od_control.od_inactivity = 0;
    stop_after(30);
    EXPECT_EQ(idle(), STOPPED);
}

struct HangUpCase {
    const char* name;
    void (*arrange)(ScriptedHost& host);
    int hang_ups;
};

void PrintTo(const HangUpCase& end, std::ostream* out)
{
    *out << end.name;
}

class RemoteEnd : public Kernel, public ::testing::WithParamInterface<HangUpCase> {};

// The hang-up keys and inactivity drop DTR; dropping to the BBS, time used up and the program's
// own end leave the caller on line for the BBS.
TEST_P(RemoteEnd, HangsUpOnlyWhereTheEndSaysSo)
{
    start_remote();
    run_until_exit([this] {
        GetParam().arrange(*host);
        od_kernel();
    });
    EXPECT_EQ(caller().dtr_drops, GetParam().hang_ups);
}

INSTANTIATE_TEST_SUITE_P(Ways, RemoteEnd,
                         ::testing::Values(HangUpCase{"SysopHangUp", END_CASES[0].arrange, 1},
                                           HangUpCase{"SysopLockOut", END_CASES[1].arrange, 1},
                                           HangUpCase{"SysopDropToBbs", END_CASES[2].arrange, 0},
                                           HangUpCase{"TimeUsedUp", END_CASES[3].arrange, 0},
                                           HangUpCase{"Inactivity", END_CASES[4].arrange, 1},
                                           HangUpCase{"ProgramEnds",
                                                      [](ScriptedHost&) { vpc::exit(0); }, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The sysop's keys ----

// The status-line keys 1 to 6 hold 0, so a key code of 0 selects view 1.
TEST_F(Kernel, KeyCodeZeroSelectsStatusViewOne)
{
    start_local();
    host->type_key(0x0000);
    od_kernel();
    EXPECT_EQ(status_line, 1);
    EXPECT_EQ(ring_keys(), 0);
}

TEST_F(Kernel, StatusKeyForTheViewShownOrWithTheStatusLineOffOnlyDisappears)
{
    start_local();
    host->type_key(keys::F1);
    od_kernel();
    EXPECT_EQ(status_line, 0);
    od_control.od_status_on = FALSE;
    host->type_key(keys::F9);
    od_kernel();
    EXPECT_EQ(status_line, 0);
    EXPECT_EQ(ring_keys(), 0);
}

TEST_F(Kernel, KeyboardAndSysopNextKeysToggle)
{
    start_local();
    host->type_key(keys::ALT_K);
    host->type_key(keys::ALT_N);
    od_kernel();
    EXPECT_EQ(od_control.od_user_keyboard_on, FALSE);
    EXPECT_EQ(od_control.sysop_next, 0); // the key after Alt-K waits for the next pass
    od_kernel();
    EXPECT_EQ(od_control.sysop_next, 1);
    host->type_key(keys::ALT_K);
    host->type_key(keys::ALT_N);
    od_kernel();
    od_kernel();
    EXPECT_EQ(od_control.od_user_keyboard_on, TRUE);
    EXPECT_EQ(od_control.sysop_next, 0);
}

// A caller who sends without pause fills the line faster than the door reads it; each pass
// still takes only a ring's worth, so the sysop's keys come round, as a modem's rate would see
// to on a serial line.
TEST_F(Kernel, AFloodFromTheCallerCannotHoldAPass)
{
    start_remote();
    const std::string flood(1 << 20, 'x');
    host->caller_sends(CALLER_PORT, flood);
    od_kernel();
    EXPECT_GT(caller().to_door.size(), flood.size() - 64 * 1024);
    host->type_key(keys::ALT_H);
    EXPECT_EQ(run_until_exit([] { od_kernel(); }), 2);
}

TEST_F(Kernel, CallerKeysAreDroppedWhileHisKeyboardIsOff)
{
    start_remote();
    host->type_key(keys::ALT_K);
    od_kernel();
    host->caller_sends(CALLER_PORT, "no");
    od_kernel();
    host->type_key(keys::ALT_K);
    od_kernel();
    host->caller_sends(CALLER_PORT, "y");
    EXPECT_EQ(od_get_key(FALSE), 'y');
    EXPECT_EQ(sysop_key, 0);
}

TEST_F(Kernel, EscEndsAChatAndIsNotBuffered)
{
    start_local();
    od_control.od_chat_active = TRUE;
    host->type_key(keys::ESC);
    od_kernel();
    EXPECT_EQ(od_control.od_chat_active, FALSE);
    EXPECT_EQ(ring_keys(), 0);
    host->type_key(keys::ESC);
    EXPECT_EQ(od_get_key(FALSE), 27);
}

// The program's hot keys are signed 16-bit in the record: F11 is stored as a negative value.
TEST_F(Kernel, HotKeyNotifiesThePersonalityThenCallsItsFunction)
{
    boot();
    od_control.od_default_personality = recording_personality;
    od_control.od_force_local = 1;
    od_init();
    od_control.od_num_keys = 3;
    od_control.od_hot_key[0] = 'q';
    od_control.od_hot_key[1] = int16_t(keys::F11);
    od_control.od_hot_key[2] = int16_t(keys::F11);
    od_control.od_hot_function[1] = count_hot_call;
    od_control.od_hot_function[2] = count_hot_call;
    personality_codes.clear();
    host->type_key(keys::F11);
    od_kernel();
    EXPECT_EQ(od_control.od_last_hot, int16_t(keys::F11));
    EXPECT_EQ(personality_codes.front(), 21);
    EXPECT_EQ(hot_calls, 1); // the first matching entry only
    EXPECT_EQ(ring_keys(), 0);
}

TEST_F(Kernel, HotKeysBeyondTheCountAreNotLive)
{
    start_local();
    od_control.od_num_keys = 1;
    od_control.od_hot_key[1] = 'w';
    od_control.od_hot_function[1] = count_hot_call;
    host->type_text("w");
    EXPECT_EQ(od_get_key(FALSE), 'w');
    EXPECT_EQ(hot_calls, 0);
}

struct OrdinaryKeyCase {
    uint16_t disable;
    int buffered;
};

void PrintTo(const OrdinaryKeyCase& c, std::ostream* out)
{
    *out << (c.disable ? "local keys switched off" : "local keys on");
}

class OrdinaryKey : public Kernel, public ::testing::WithParamInterface<OrdinaryKeyCase> {};

TEST_P(OrdinaryKey, GoesToTheLocalInputHookAndUnlessDisabledToTheRing)
{
    start_local();
    od_control.od_local_input = record_local_key;
    od_control.od_disable |= GetParam().disable;
    host->type_key(keys::F2);
    host->type_text("a");
    od_kernel();
    EXPECT_EQ(local_keys, (std::vector<int>{keys::F2, 0x1E61}));
    EXPECT_EQ(ring_keys(), GetParam().buffered);
}

INSTANTIATE_TEST_SUITE_P(Disable, OrdinaryKey,
                         ::testing::Values(OrdinaryKeyCase{0, 3},
                                           OrdinaryKeyCase{DISABLE_LOCAL_KEYS, 0}));

// ---- The sysop shell ----

struct ShellCase {
    const char* name;
    std::vector<std::string> environment;
    const char* program;
};

void PrintTo(const ShellCase& c, std::ostream* out)
{
    *out << c.name;
}

class SysopShell : public Kernel, public ::testing::WithParamInterface<ShellCase> {};

TEST_P(SysopShell, RunsTheInterpreterBetweenItsHooksAndTexts)
{
    write_file(GetParam().program, "");
    start_local(GetParam().environment);
    od_control.od_cbefore_shell = [] { note("before"); };
    od_control.od_cafter_shell = [] { note("after"); };
    ChildScript child;
    child.while_running = [] { note(is_shell ? "shell" : "child"); };
    host->child_scripts.push_back(child);
    host->type_key(keys::ALT_J);
    od_kernel();
    ASSERT_EQ(host->children.size(), 1u);
    EXPECT_EQ(std::filesystem::path(host->children[0].program).filename(), GetParam().program);
    EXPECT_EQ(host->children[0].arguments.size(), 1u);
    EXPECT_EQ(events, (std::vector<std::string>{"before in hook", "shell", "after in hook"}));
    EXPECT_EQ(is_shell, FALSE);
    EXPECT_EQ(_doing_cs_hook, FALSE);
}

INSTANTIATE_TEST_SUITE_P(
    Interpreter, SysopShell,
    ::testing::Values(ShellCase{"FromComspec", {"COMSPEC=SHELL.EXE"}, "SHELL.EXE"},
                      ShellCase{"WithoutComspec", {}, "COMMAND.COM"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Kernel, ShellTextsReachTheScreen)
{
    write_file("SHELL.EXE", "");
    start_local({"COMSPEC=SHELL.EXE"});
    host->type_key(keys::ALT_J);
    od_kernel();
    std::string screen;
    for (int row = 1; row <= 23; ++row)
        screen += screen_row(*host, row);
    EXPECT_NE(screen.find("Please wait a moment..."), std::string::npos);
    EXPECT_NE(screen.find("...Thanks for waiting"), std::string::npos);
}

// ---- Re-entry ----

TEST_F(Kernel, PassStartedFromThePassHookReturnsAtOnce)
{
    start_local();
    od_control.od_ker_exec = reenter_from_hook;
    od_kernel();
    EXPECT_EQ(kernel_passes, 1);
    EXPECT_EQ(kernal_active, FALSE);
}

TEST_F(Kernel, PassStartedFromTheMessageHookReturnsAtOnce)
{
    start_local();
    session_start = start_seconds;
    od_control.od_inactivity = 0;
    od_control.od_time_msg_func = reenter_from_message;
    od_control.od_ker_exec = count_pass;
    od_control.user_timelimit = 4;
    advance_seconds(60);
    od_kernel();
    EXPECT_EQ(messages, (std::vector<Message>{{60, time_warning(3)}}));
    EXPECT_EQ(kernel_passes, 1);
}

// The time the pass read at its start serves it to the end, even when the clock moves on
// meanwhile: here the refresh sets its next time from the pass's reading, so the next pass
// refreshes again.
TEST_F(Kernel, OneClockReadingServesThePass)
{
    boot();
    hook_host = host;
    od_control.od_default_personality = recording_personality;
    od_control.od_force_local = 1;
    od_init();
    od_control.od_inactivity = 0;
    od_control.user_timelimit = 4;
    od_control.od_time_msg_func = [](char*) { hook_host->advance_ms(10000); };
    advance_seconds(60);
    personality_codes.clear();
    od_kernel();
    od_kernel();
    EXPECT_EQ(personality_codes, (std::vector<unsigned char>{10, 10}));
}

// ---- Keys while a chat hook runs ----

struct HookKeysCase {
    const char* name;
    std::vector<uint16_t> keys; // each read by a pass of the hook's own
    bool ends_chat;
};

void PrintTo(const HookKeysCase& c, std::ostream* out)
{
    *out << c.name;
}

class KeysDuringChatHook : public Kernel, public ::testing::WithParamInterface<HookKeysCase> {};

// The before-chat hook runs with the guard down, so its passes see the keys. The chat key is
// only noted, and served by the first pass after the hook: chat runs then, so it ends it. A
// second press takes the request back; the shell key is ignored. Otherwise Esc ends the chat.
TEST_P(KeysDuringChatHook, AreNotedOrIgnored)
{
    write_file("SHELL.EXE", "");
    start_local({"COMSPEC=SHELL.EXE"});
    hook_host = host;
    static std::vector<uint16_t> hook_keys;
    hook_keys = GetParam().keys;
    od_control.od_cbefore_chat = [] {
        for (uint16_t key : hook_keys) {
            hook_host->type_key(key);
            od_kernel();
        }
        events.push_back(_sfunc_pending ? "request" : "no request");
    };
    meanwhile = [this] {
        if (host->waits == 3)
            host->type_key(keys::ESC);
    };
    EXPECT_EQ(run_until_exit([] { od_chat(); }), -1);
    EXPECT_EQ(events[0], GetParam().ends_chat ? "request" : "no request");
    EXPECT_EQ(host->waits < 3, GetParam().ends_chat);
    EXPECT_EQ(_sfunc_pending, 0);
    EXPECT_TRUE(host->children.empty());
}

INSTANTIATE_TEST_SUITE_P(Keys, KeysDuringChatHook,
                         ::testing::Values(HookKeysCase{"ChatKeyOnce", {keys::ALT_C}, true},
                                           HookKeysCase{
                                               "ChatKeyTwice", {keys::ALT_C, keys::ALT_C}, false},
                                           HookKeysCase{"ShellKey", {keys::ALT_J}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Started from the chat key, chat runs with the guard down and the pass goes on after it.
TEST_F(Kernel, ChatKeyStartsChatFromThePass)
{
    start_local();
    od_control.od_cafter_chat = [] { note("after chat"); };
    host->type_key(keys::ALT_C);
    meanwhile = [this] {
        if (host->waits == 2)
            host->type_key(keys::ALT_C);
    };
    od_kernel();
    EXPECT_EQ(events, (std::vector<std::string>{"after chat in hook"}));
    EXPECT_EQ(od_control.od_chat_active, FALSE);
    EXPECT_EQ(kernal_active, FALSE);
}

} // namespace

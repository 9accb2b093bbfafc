// Every help text of the localised tree, in both languages, against the texts the program must
// show. The table is the reference: a text that differs here is a wrong text on the user's screen.

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "tavik/cli/localized.hpp"
#include "tavik/cli/tree.hpp"
#include "tavik/i18n/localize.hpp"

namespace tavik::cli {
namespace {

// One row of the reference table, keyed by `command` and `arg` together. The same argument id may
// occur under many commands with different texts, as `model` does under `do`, `chat` and `app
// generate`, so the id alone identifies nothing.
struct HelpText {
    // Must be spelled as `command_at` splits it and as the visitor in the second test joins it:
    // single spaces, no root name in front, for example `config set-lang`.
    std::string_view command;  // path below the root, words separated by spaces; "" is the root
    // The id and not the long name: the row for `--dry-run` says `dry_run`, with an underscore.
    std::string_view arg;      // argument id; "" is the command's description
    std::string_view en;
    std::string_view zh;
};

// The help flag of every command below the root carries one text; the test checks it on each.
constexpr std::string_view kSubcommandHelpFlag[] = {"Print help for this subcommand", "显示该子命令的帮助信息"};

// This text contains the name of an environment variable taken from `kLogFilterEnvVar`, so it is
// put together at run time and cannot be a row of string views. That is why `log_level` is missing
// from `kHelpTexts` and is handled separately in both tests: one compares it, the other adds its
// key to the listed set.
std::string log_level_text(std::string_view locale) {
    const std::string var(kLogFilterEnvVar);
    if (locale == "en")
        return "Log level (trace | debug | info | warn | error). Overrides " + var +
               " and the build-profile default (dev=debug, pre/prod=info).";
    // Reached for every locale other than `en`, the same two-way choice that `en()` makes for the
    // table columns.
    return "日志级别（trace | debug | info | warn | error）。优先级高于 " + var +
           "，并覆盖构建档位默认（dev=debug，pre/prod=info）。";
}

// Both tests read this table, in opposite directions. The first takes each row and looks for it in
// the tree; the second walks the tree and looks for each text's key here. A new command therefore
// needs a row with an empty `arg` for its description, and each new argument needs either a row of
// its own or, if it is meant to have no text, an entry in `kWithoutText`. The order of the rows
// decides only which failure is reported first.
const HelpText kHelpTexts[] = {
    {"", "", "Tavik CLI daemon — AI assistant in your terminal", "Tavik CLI daemon — 终端里的 AI 助手"},
    {"", "help_flag", "Print help information", "显示帮助信息"},
    {"", "version", "Print version information", "显示版本信息"},
    {"", "lang", "UI language (en | zh). Only for this process; persist with `tavik config set-lang`.",
     "界面语言（en | zh）。仅本次进程生效；持久化请用 `tavik config set-lang`。"},
    {"help", "", "Print this message or the help of the given subcommand(s)",
     "显示帮助信息；不带参数时显示总帮助，带子命令名时显示该子命令的帮助"},
    {"start", "", "Start HTTP service (foreground by default; `-d` for background)",
     "启动 HTTP 服务（默认前台运行；`-d` 切后台）"},
    {"start", "port", "Listen port", "监听端口"},
    {"start", "host", "Listen address", "监听地址"},
    {"start", "detach", "Run in background (detached); spawn child and return immediately",
     "以后台（detached）模式运行，spawn 子进程后立即返回"},
    {"login", "", "Log in with email verification code (CLI only, OAuth not supported)",
     "以邮箱验证码登录 tavik 账号（仅 CLI 形态，不支持 OAuth）"},
    {"login", "email", "Pre-fill email, skip interactive input", "预填邮箱，跳过交互输入"},
    {"login", "code",
     "Pre-fill verification code, skip sending and interactive input (requires --email; for cases where the code was obtained via another channel)",
     "预填验证码，跳过发码与交互输入（需配合 --email，适用于已从其他渠道拿到验证码的场景）"},
    {"login", "user_id",
     "DEV/PRE only: log in by user ID via lorva mock-token endpoint (skips email + code; rejected in prod build)",
     "仅 DEV/PRE：通过用户 ID 调 lorva mock-token 接口快速登录（跳过邮箱+验证码；prod 构建拒绝）"},
    {"logout", "", "Log out (clear keyring + disconnect seed)", "退出登录（清 keyring + 断开 seed 连接）"},
    {"logout", "all", "Sign out from all devices (invalidates tokens on every device)",
     "登出全部设备（使所有设备上的 token 失效）"},
    {"whoami", "", "Show current logged-in user", "查看当前登录用户"},
    {"status", "", "Show daemon status", "查看守护进程状态"},
    {"chats", "", "List / search the current user's chats and folders", "列出 / 搜索当前用户的对话与文件夹"},
    {"chats", "folder_id", "Parent folder ID; 0 means root", "父文件夹 ID，0 表示根目录"},
    {"chats", "name", "Fuzzy keyword for folder/chat name", "文件夹/对话名称模糊搜索关键字"},
    {"chats", "pinned", "Return only pinned items", "仅返回置顶项"},
    {"chats", "order", "Sort order: DEFAULT or EARLIEST", "排序方式：DEFAULT 或 EARLIEST"},
    {"chats", "page", "Page number, starting from 1", "页码，从 1 开始"},
    {"chats", "size", "Page size, 1~200", "页大小，1~200"},
    {"chats", "json", "Emit JSON (script-friendly)", "以 JSON 输出（脚本友好）"},
    {"stop", "", "Stop the running daemon", "停止运行中的 daemon"},
    {"stop", "force", "Skip graceful shutdown and force-kill the daemon", "跳过优雅关闭，直接强制结束"},
    {"stop", "all",
     "Stop every tavik process (chat / app discuss / app run / TUI; current process excluded; implies --force)",
     "停止所有 tavik 进程（含 chat / app discuss / app run / TUI；不含当前命令，隐含 --force）"},
    {"restart", "", "Restart daemon (stop then start in background)", "重启 daemon（先停止再后台启动）"},
    {"restart", "force", "Force-kill before restart (skip graceful shutdown)", "强制结束后再重启（跳过优雅关闭）"},
    {"models", "", "List / search models available to the current user", "列出 / 搜索当前用户可用的模型"},
    {"models", "keyword", "Fuzzy keyword for model name", "模型名称模糊搜索关键字"},
    {"models", "free", "Only return free models", "仅返回免费模型"},
    {"models", "input_modalities", "Filter by input modalities (comma-separated, e.g. text,image)",
     "输入能力筛选（逗号分隔，如 text,image）"},
    {"models", "output_modalities", "Filter by output modalities (comma-separated, e.g. text,audio)",
     "输出能力筛选（逗号分隔，如 text,audio）"},
    {"models", "page", "Page number, starting from 1", "页码，从 1 开始"},
    {"models", "size", "Page size, 1~200 (default 30)", "页大小，1~200（默认 30）"},
    {"models", "json", "Emit JSON (script-friendly)", "以 JSON 输出（脚本友好）"},
    {"tools", "", "List / search tools available to the current user", "列出 / 搜索当前用户可用的工具"},
    {"tools", "keyword", "Fuzzy keyword matched against id / name / description (client-side filter)",
     "id / 名称 / 描述模糊搜索（客户端过滤）"},
    {"tools", "json", "Emit JSON (script-friendly)", "以 JSON 输出（脚本友好）"},
    {"do", "", "Route intent to a Python App script and execute", "路由意图到 Python App 脚本并执行"},
    {"do", "intent", "Intent description (natural language, e.g. \"find process on port 3000\")",
     "意图描述（自然语言，如 \"查找占用 3000 端口的进程\"）"},
    {"do", "dry_run", "Only show routing result without executing", "仅预演路由结果，不执行"},
    {"do", "name", "Name for the new script (used when MISS; auto-generated if omitted)",
     "新建脚本的名称（MISS 时使用；默认自动生成）"},
    {"do", "no_create", "Do not create a new script when no match found", "MISS 时不创建新脚本"},
    {"do", "model", "Model to use when generating code in MISS path (defaults to app default)",
     "MISS 路径生成代码所用模型（不传则使用应用默认）"},
    {"update", "", "Check for updates and optionally self-update the CLI", "检查更新并自更新 CLI"},
    {"update", "check", "Only check if a new version is available, do not download", "仅检查是否有新版本，不执行下载"},
    {"config", "",
     "Global configuration (language, PATH environment variable, etc.; persisted to ~/.tavik/config.toml)",
     "全局配置管理（语言、PATH 环境变量等，持久化到 ~/.tavik/config.toml）"},
    {"config help", "", "Print this message or the help of the given subcommand(s)",
     "显示帮助信息；不带参数时显示总帮助，带子命令名时显示该子命令的帮助"},
    {"config get-lang", "", "Show current language setting", "查看当前语言设置"},
    {"config set-lang", "", "Set global language (en | zh)", "设置全局语言（en | zh）"},
    {"config set-lang", "lang", "Language code: en or zh", "语言代码：en 或 zh"},
    {"config get-default-model", "", "Show current default model (user override first, fallback to build-time default)",
     "查看当前默认模型（用户配置优先，未设则回退构建期默认）"},
    {"config set-default-model", "", "Set default model and persist to ~/.tavik/config.toml",
     "设置默认模型并写入 ~/.tavik/config.toml"},
    {"config set-default-model", "model", "Model id (e.g. anthropic/claude-sonnet-4-20250514)",
     "模型 ID（如 anthropic/claude-sonnet-4-20250514）"},
    {"config unset-default-model", "", "Clear user-level default model; fall back to build-time default",
     "清除用户层默认模型，下次走构建期默认"},
    {"config add-to-path", "",
     "Idempotently add the current tavik exe directory to PATH (re-run auto-migrates an old path)",
     "幂等地将当前 tavik 可执行文件所在目录写入 PATH（重复执行可自动迁移旧路径）"},
    {"config add-to-path", "remove", "Remove tavik entries from PATH instead of appending",
     "从 PATH 中移除 tavik 相关条目（不追加新路径）"},
    {"config add-to-path", "system", "Write to system-level PATH (requires admin); defaults to user-level",
     "写入系统级 PATH（需以管理员身份运行）；默认为当前用户级"},
    {"config add-to-path", "dry_run", "Preview changes only; do not write registry / rc file",
     "仅预览将要进行的变更，不写入注册表 / rc 文件"},
    {"config get-path", "", "Show the current tavik exe directory and tavik entries already in PATH",
     "查看当前 tavik 可执行文件所在目录，以及 PATH 中已加入的 tavik 条目"},
    {"config get-path", "system", "Also show tavik entries in system-level PATH",
     "同时展示系统级 PATH 中的 tavik 条目"},
    {"config clear-path", "", "Remove all tavik entries from PATH (do not append any new path)",
     "从 PATH 中移除所有 tavik 相关条目（不追加新路径）"},
    {"config clear-path", "system", "Remove from system-level PATH (requires admin); defaults to user-level",
     "从系统级 PATH 中移除（需以管理员身份运行）；默认为当前用户级"},
    {"config clear-path", "dry_run", "Preview changes only; do not write registry / rc file",
     "仅预览将要进行的变更，不写入注册表 / rc 文件"},
    {"chat", "", "Command-line chat", "命令行对话"},
    {"chat", "message",
     "Initial message; sent as the first turn then continues in line-based multi-turn mode. Use --oneshot for single-turn scripted output.",
     "首轮消息；发送后进入行式多轮交互模式。脚本/管道场景请使用 --oneshot。"},
    {"chat", "plain",
     "[Deprecated] Line-based multi-turn is now the default; this flag is kept for CLI compatibility and has no effect.",
     "（已废弃）行式多轮现为默认形态；保留此选项仅为命令行兼容，无实际效果。"},
    {"chat", "oneshot",
     "Send a single message and exit immediately (for scripts / pipelines); requires a message argument",
     "发送一条消息后立即退出（脚本/管道场景）；需传入 message 参数"},
    {"chat", "no_color",
     "Disable Markdown colorization in line-based multi-turn mode (oneshot / non-TTY redirect / NO_COLOR env disable it automatically)",
     "关闭行式多轮的 Markdown 染色（oneshot / 重定向输出 / NO_COLOR 环境变量下会自动关闭）"},
    {"chat", "model", "Specify model (only the first is used; multi-model concurrency is not supported in CLI)",
     "指定模型（仅使用首个；当前 CLI 不支持多模型并发）"},
    {"chat", "chat_id", "Resume an existing chat by chatId", "接续现有会话：指定 chatId"},
    {"chat", "branch_id", "Resume an existing branch by branchId", "接续现有会话：指定 branchId"},
    {"chat", "tool", "Enable a tool by id (repeatable, e.g. --tool web.search)",
     "按 id 启用工具（可重复传入，例：--tool web.search）"},
    {"chat", "user_file", "Upload a local file as userFile (repeatable, e.g. --user-file a.pdf --user-file b.png)",
     "上传本地文件作为 userFile（可重复传入，例：--user-file a.pdf --user-file b.png）"},
    {"chat", "use_knowledge", "Replace history message bodies with summaries in context",
     "在上下文中以摘要替换历史消息正文"},
    {"chat", "temperature", "Sampling temperature: 0~2", "采样温度：0~2"},
    {"chat", "nucleus_sampling", "Nucleus sampling: 0~2", "文本多样性：0~2"},
    {"chat", "maximum_token_count", "Maximum token count", "最大词元数量"},
    {"chat", "presence_penalty", "Presence penalty: 0~2", "表述发散度：0~2"},
    {"chat", "frequency_penalty", "Frequency penalty: 0~2", "词汇丰富度：0~2"},
    {"chat", "folder_id", "Folder ID, can be passed when creating a new chat", "文件夹ID，新建对话时可传递"},
    {"chat", "reasoning_effort",
     "Reasoning effort: XHIGH(very high), HIGH(high), MEDIUM(medium), LOW(low), MINIMAL(minimal), NONE(none)",
     "推理程度：XHIGH(极高)，HIGH(高)，MEDIUM(中)，LOW(低)，MINIMAL(最小)，NONE(无)"},
    {"chat", "message_window_size", "Message window size: 0~100", "消息窗口大小：0~100"},
    {"chat", "image_aspect_ratio",
     "Image aspect ratio: RATIO_1_1(1:1 (1024×1024)), RATIO_2_3(2:3 (832×1248)), RATIO_3_2(3:2 (1248×832)), RATIO_3_4(3:4 (864×1184)), RATIO_4_3(4:3 (1184×864)), RATIO_4_5(4:5 (896×1152)), RATIO_5_4(5:4 (1152×896)), RATIO_9_16(9:16 (768×1344)), RATIO_16_9(16:9 (1344×768)), RATIO_21_9(21:9 (1536×672))",
     "图片生成比例：RATIO_1_1(1:1 (1024×1024))，RATIO_2_3(2:3 (832×1248))，RATIO_3_2(3:2 (1248×832))，RATIO_3_4(3:4 (864×1184))，RATIO_4_3(4:3 (1184×864))，RATIO_4_5(4:5 (896×1152))，RATIO_5_4(5:4 (1152×896))，RATIO_9_16(9:16 (768×1344))，RATIO_16_9(16:9 (1344×768))，RATIO_21_9(21:9 (1536×672))"},
    {"chat", "image_size", "Image size: SIZE_1K(1K (standard)), SIZE_2K(2K (high)), SIZE_4K(4K (highest))",
     "图片生成尺寸：SIZE_1K(1K (标准分辨率))，SIZE_2K(2K (高分辨率))，SIZE_4K(4K (最高分辨率))"},
    {"chat", "audio_voice",
     "Audio voice: ALLOY(Alloy), ECHO(Echo), FABLE(Fable), ONYX(Onyx), NOVA(Nova), SHIMMER(Shimmer)",
     "音频生成声音：ALLOY(Alloy)，ECHO(Echo)，FABLE(Fable)，ONYX(Onyx)，NOVA(Nova)，SHIMMER(Shimmer)"},
    {"chat", "audio_format", "Audio format: WAV(WAV), MP3(MP3), FLAC(FLAC), OPUS(Opus), PCM16(PCM16)",
     "音频生成格式：WAV(WAV)，MP3(MP3)，FLAC(FLAC)，OPUS(Opus)，PCM16(PCM16)"},
    {"chat", "video_aspect_ratio",
     "Video aspect ratio: RATIO_16_9(16:9 (landscape)), RATIO_9_16(9:16 (portrait)), RATIO_1_1(1:1 (square)), RATIO_4_3(4:3), RATIO_3_4(3:4), RATIO_21_9(21:9 (ultra-wide)), RATIO_9_21(9:21 (ultra-tall))",
     "视频生成宽高比：RATIO_16_9(16:9 (横屏))，RATIO_9_16(9:16 (竖屏))，RATIO_1_1(1:1 (方形))，RATIO_4_3(4:3)，RATIO_3_4(3:4)，RATIO_21_9(21:9 (超宽))，RATIO_9_21(9:21 (超竖))"},
    {"chat", "video_resolution", "Video resolution: P480(480p), P720(720p), P1080(1080p), K1(1K), K2(2K), K4(4K)",
     "视频生成分辨率：P480(480p)，P720(720p)，P1080(1080p)，K1(1K)，K2(2K)，K4(4K)"},
    {"chat", "video_duration", "Video duration (seconds): 1~300", "视频时长（秒）：1~300"},
    {"chat", "video_generate_audio", "Whether to generate audio for video", "视频是否生成音频"},
    {"app", "", "Manage Python apps (CLI mode)", "Python 应用管理（CLI 形态）"},
    {"app help", "", "Print this message or the help of the given subcommand(s)",
     "显示帮助信息；不带参数时显示总帮助，带子命令名时显示该子命令的帮助"},
    {"app create", "", "Create a new Python app", "创建一个新的 Python 应用"},
    {"app create", "name", "App name", "应用名称"},
    {"app create", "description", "App description (optional)", "应用描述（可选）"},
    {"app create", "folder", "Target folder ID (optional)", "目标文件夹 ID（可选）"},
    {"app list", "", "List the current user's Python apps (remote + locally-synced merged)",
     "列出当前用户的 Python 应用（合并远端 + 本地已同步列表）"},
    {"app list", "statuses", "Filter by status (comma separated): DRAFT,ACTIVE …",
     "按状态过滤，多选逗号分隔：DRAFT,ACTIVE 等"},
    {"app list", "keywords", "Fuzzy search keywords (matches name)", "名称模糊搜索关键字"},
    {"app list", "page", "Page number, starting from 1", "页码，从 1 开始"},
    {"app list", "size", "Page size, 1~200 (default 50)", "页大小，1~200（默认 50）"},
    {"app list", "json", "Output as JSON (script-friendly)", "以 JSON 输出（脚本友好）"},
    {"app show", "", "Show app details (including manifest fields)", "查看应用详情（含 manifest 字段）"},
    {"app save", "", "Save the local script as a new version (manifest parse errors are reported in detail)",
     "把本地脚本保存为新版本（manifest 解析失败将返回详细错误）"},
    {"app save", "file", "Source file path; `-` reads from stdin", "源码文件路径；`-` 表示从 stdin 读"},
    {"app save", "change_summary", "Version commit message (1~256 chars, must not be blank)",
     "版本提交说明（1~256 字符，不能空白）"},
    {"app versions", "", "List versions of the app", "列出应用的版本列表"},
    {"app version-show", "", "Show a single version (with the first 20 lines of content)",
     "查看单个版本详情（含 content 前 20 行）"},
    {"app version-show", "version_id", "Version ID", "版本 ID"},
    {"app rollback", "", "Rollback to a previous version (confirmation required by default)",
     "回滚到指定历史版本（默认需要确认）"},
    {"app rollback", "version", "Target version ID", "目标版本 ID"},
    {"app rollback", "yes", "Skip confirmation and rollback directly", "跳过确认直接回滚"},
    {"app generate", "", "AI code generation (single-turn streaming)", "AI 生成代码（单轮流式）"},
    {"app generate", "prompt", "Prompt text", "提示词"},
    {"app generate", "include_current", "Include the current version as context", "把当前版本作为上下文一并发送"},
    {"app generate", "mode", "Edit mode: FULL | PATCH | INSERT", "编辑模式：FULL | PATCH | INSERT"},
    {"app generate", "effort", "Reasoning effort: MINIMAL | LOW | MEDIUM | HIGH",
     "推理程度：MINIMAL | LOW | MEDIUM | HIGH"},
    {"app generate", "model", "Model id (defaults to the app's configured model when omitted)",
     "指定模型 id（不传则使用应用配置）"},
    {"app generate", "tool", "Tool id; repeat for multiple --tool a --tool b", "工具 id；可重复指定 --tool a --tool b"},
    {"app generate", "user_file", "Local attachment path; repeat for multiple",
     "附件本地路径；可重复指定 --user-file a --user-file b"},
    {"app generate", "temperature", "Sampling temperature (float, typically 0~2)", "采样温度（0~2 之间的浮点数）"},
    {"app generate", "nucleus_sampling", "Nucleus sampling / top-p (float, 0~1)",
     "nucleus sampling / top-p（0~1 之间的浮点数）"},
    {"app generate", "max_tokens", "Maximum reply tokens for a single turn", "单轮回复最大 token 数"},
    {"app generate", "presence_penalty", "Presence penalty (-2~2)", "presence penalty（-2~2）"},
    {"app generate", "frequency_penalty", "Frequency penalty (-2~2)", "frequency penalty（-2~2）"},
    {"app generate", "message_window", "Context message window size (1~100)", "消息窗口大小（1~100 条上下文）"},
    {"app discuss", "", "AI multi-turn discussion (line-based REPL; /exit to quit)",
     "AI 多轮讨论（行式 REPL，/exit 退出）"},
    {"app discuss", "include_current", "Include the current version as context", "把当前版本作为上下文一并发送"},
    {"app discuss", "mode", "Edit mode: FULL | PATCH | INSERT (omitted = backend default)",
     "编辑模式：FULL | PATCH | INSERT（不传则不下发）"},
    {"app discuss", "effort", "Reasoning effort: MINIMAL | LOW | MEDIUM | HIGH",
     "推理程度：MINIMAL | LOW | MEDIUM | HIGH"},
    {"app discuss", "model", "Model id (overridable in REPL via /model)", "指定模型 id（REPL 内可用 /model 改写）"},
    {"app discuss", "tool", "Tool id; repeatable (overridable in REPL via /tool)",
     "工具 id；可重复（REPL 内可用 /tool 改写）"},
    {"app discuss", "user_file", "Local attachment paths to upload at startup; repeatable",
     "启动时预上传的附件本地路径；可重复"},
    {"app discuss", "temperature", "Sampling temperature (0~2)", "采样温度（0~2）"},
    {"app discuss", "nucleus_sampling", "Nucleus sampling / top-p (0~1)", "nucleus sampling / top-p（0~1）"},
    {"app discuss", "max_tokens", "Maximum reply tokens per turn", "单轮回复最大 token 数"},
    {"app discuss", "presence_penalty", "Presence penalty (-2~2)", "presence penalty（-2~2）"},
    {"app discuss", "frequency_penalty", "Frequency penalty (-2~2)", "frequency penalty（-2~2）"},
    {"app discuss", "message_window", "Context message window size (1~100)", "消息窗口大小（1~100）"},
    {"app run", "", "Run a PYTHON app locally (sync source -> spawn subprocess -> wire stdin/stdout)",
     "本地运行 PYTHON 应用（同步源码 → 起子进程 → 接管 stdin/stdout）"},
    {"app run", "target", "App name or ID", "应用名称或 ID"},
    {"app run", "input", "Initial input (string or JSON)", "初始输入（字符串或 JSON）"},
    {"app stop", "", "Stop a running app instance", "停止运行中的 App"},
    {"app stop", "run_id", "Run instance runId (must be supplied explicitly)", "运行实例 runId（必须显式提供）"},
    {"app uninstall", "", "Uninstall a locally installed Python app (removes scripts, venv and registry data)",
     "卸载本地已安装的 Python 应用（清除脚本、venv 及 registry 数据）"},
    {"app uninstall", "target", "App name or ID", "应用名称或 ID"},
    {"app uninstall", "yes", "Skip confirmation and uninstall immediately", "跳过确认直接卸载"},
    {"app uninstall", "all", "Uninstall all locally installed Python apps", "卸载所有本地已安装的 Python 应用"},
};

// Arguments that no table names keep no help text in any language.
const std::set<std::pair<std::string_view, std::string_view>> kWithoutText = {
    {"app show", "target"},     {"app show", "json"},       {"app save", "target"},
    {"app versions", "target"}, {"app versions", "json"},   {"app version-show", "json"},
    {"app rollback", "target"}, {"app generate", "target"}, {"app discuss", "target"},
};

// Follows a path one word at a time through `subcommand_named`, which returns null for an unknown
// name, whereas `find_subcommand` would abort the whole test program. The result points into
// `root`, so the tree must outlive it; the test keeps its tree in a local variable for that
// reason.
const Command* command_at(const Command& root, std::string_view path) {
    const Command* cur = &root;
    // An empty path never enters the loop, which makes "" mean the root itself. For `config
    // set-lang` the first round finds the space at 6, steps into `config` and leaves `set-lang`;
    // the second finds no space, steps into `set-lang` and leaves nothing.
    while (!path.empty()) {
        auto space = path.find(' ');
        // On the last word `space` is npos, and `substr(0, npos)` then takes all that remains.
        cur = cur->subcommand_named(path.substr(0, space));
        // Has to come before the next round, which would call a method through the null pointer.
        if (!cur) return nullptr;
        // The npos case is split off because npos + 1 wraps round to 0, so `substr` would return
        // the same word again and the walk would look for it below itself. With a space found,
        // `space + 1` is at most the length, which `substr` accepts.
        path = space == std::string_view::npos ? std::string_view{} : path.substr(space + 1);
    }
    return cur;
}

// Searches the declared arguments only. The flags that `effective_args` adds are not seen here, so
// finding `help_flag` means that the tree itself declares it. Null means absent, which the second
// test uses as an answer and not as an error.
const Arg* arg_of(const Command& cmd, std::string_view id) {
    for (const auto& a : cmd.args)
        if (a.id == id) return &a;
    return nullptr;
}

// Runs each test once per language, with the locale name as the parameter. The tree is built
// inside the test body, after `SetUp`, because `localize_command_tree` takes no language and is
// expected to follow the UI locale set here.
class CliHelpTexts : public ::testing::TestWithParam<std::string_view> {
protected:
    void SetUp() override {
        // Read before the switch; the other way round, the test's own language would be saved and
        // then "restored".
        saved_ = i18n::current_ui_locale();
        i18n::set_ui_locale(GetParam());
    }
    // GoogleTest calls this even after a failed ASSERT has left the test body early, so the
    // language does not leak into tests that run later in the same process.
    void TearDown() override { i18n::set_ui_locale(saved_); }
    bool en() const { return GetParam() == "en"; }

    // An owned string, so the saved name does not depend on storage that the locale switch might
    // change.
    std::string saved_;
};

// Checks from the table to the tree: each row must have its command, its argument and exactly its
// text. Texts that are in the tree but not in the table pass unnoticed here and are left to
// `NoOtherTextInTheTree`.
TEST_P(CliHelpTexts, TableTextsAreTheTreeTexts) {
    const Command tree = localize_command_tree();
    for (const auto& t : kHelpTexts) {
        // Names the row in each failure message, such as "`config set-lang` lang". Without it a
        // failure inside the loop would show the two texts but not where they belong.
        const std::string where = "`" + std::string(t.command) + "` " + std::string(t.arg);
        const Command* cmd = command_at(tree, t.command);
        // Fatal, because the lines below dereference `cmd`. The price is that the rows after a
        // missing command are not checked in this run, while a wrong text is only an EXPECT and
        // lets the loop go on.
        ASSERT_NE(cmd, nullptr) << where;
        const std::string_view want = en() ? t.en : t.zh;
        // An empty `arg` selects the command's description, so it is compared with `about` and no
        // argument is looked up.
        if (t.arg.empty()) {
            EXPECT_EQ(cmd->about, want) << where;
        } else {
            const Arg* a = arg_of(*cmd, t.arg);
            // Fatal for the same reason as the command check: `a->help` is read next.
            ASSERT_NE(a, nullptr) << where;
            EXPECT_EQ(a->help, want) << where;
        }
    }
    // The one root text outside the table, built for the same locale that `SetUp` made current.
    EXPECT_EQ(arg_of(tree, "log_level")->help, log_level_text(GetParam()));
}

// The converse: nothing in the tree shows a text that the table does not give, so no built-in
// text and no stray key survives the localisation.
TEST_P(CliHelpTexts, NoOtherTextInTheTree) {
    const Command tree = localize_command_tree();
    // Holds views, not copies: the table's views point to string literals, which live as long as
    // the program. Pairing command and argument keeps, say, the `page` of `chats` apart from the
    // `page` of `models`.
    std::set<std::pair<std::string_view, std::string_view>> listed;
    for (const auto& t : kHelpTexts) listed.emplace(t.command, t.arg);
    // Its text is compared in the other test, so only the key is needed here to keep it from being
    // reported as unknown.
    listed.emplace("", "log_level");

    // Counts the flags accepted by the shared-text branch below; the lambda changes it by
    // reference and the total is compared after the walk.
    std::size_t help_flags = 0;
    // A lambda cannot name itself, so it receives itself as `self` and passes that on. The
    // explicit `void` is needed because the body calls itself before a return type could be
    // deduced.
    auto visit = [&](auto& self, const Command& cmd, const std::string& path) -> void {
        // True for `help`, `config help` and `app help`. The test on `path` keeps the root out of
        // it whatever the root is called, since the root is the one command visited with an empty
        // path.
        const bool help_command = cmd.name == "help" && !path.empty();
        // Applies to every command, the root and the `help` commands included, so each of them
        // needs a description row. The check is not fatal, so one run reports all missing rows
        // together.
        if (!listed.contains({path, ""})) {
            ADD_FAILURE() << "description of `" << path << "` not in the table: " << cmd.about;
        }
        for (const auto& a : cmd.args) {
            const std::string where = "`" + path + "` " + a.id;
            // A listed argument has its text compared by the other test. This also takes the
            // root's own `help_flag`, which has a row, so it never reaches the counter. Giving a
            // subcommand's `help_flag` a row would likewise take it out of the count and make the
            // total below 34 instead of 35.
            if (listed.contains({path, a.id})) continue;
            // Below the root the help flag has one shared text per language instead of a row for
            // each command. Index 0 of `kSubcommandHelpFlag` is English and 1 is Chinese, the same
            // order as the columns of the table.
            if (a.id == "help_flag" && !path.empty()) {
                EXPECT_EQ(a.help, kSubcommandHelpFlag[en() ? 0 : 1]) << where;
                ++help_flags;
            } else if (help_command && a.id == "subcommand") {
                // The names typed after `help` arrive in this argument, and it is expected to have
                // no text in either language. The rule covers all three `help` commands at once,
                // so none of them needs an entry in `kWithoutText`.
                EXPECT_EQ(a.help, "") << where;
            } else if (kWithoutText.contains({path, a.id})) {
                // Being named in `kWithoutText` is not a way round the check: the text must really
                // be empty. Once such an argument gets a text, its entry here has to become a row
                // in the table.
                EXPECT_EQ(a.help, "") << where;
            } else {
                // Any other argument lands here, even one whose help is empty, so a newly added
                // argument cannot go unnoticed. The message prints the text found, which shows
                // whether a built-in text or a raw key was left behind.
                ADD_FAILURE() << where << " not in the table: " << a.help;
            }
        }
        // Every command below the root carries its own help flag, except the `help` commands.
        EXPECT_EQ(arg_of(cmd, "help_flag") != nullptr, !help_command) << "`" << path << "`";
        // Builds paths in the spelling of the table: a child of the root takes its bare name, and
        // below that `config` and `set-lang` become `config set-lang`. Joining with a space at the
        // root too would give ` start`, which matches no row.
        for (const auto& sub : cmd.subcommands) self(self, sub, path.empty() ? sub.name : path + " " + sub.name);
    };
    visit(visit, tree, "");
    // 12 leaf commands and chat, config and its 8, app and its 12.
    EXPECT_EQ(help_flags, 13u + 9u + 13u);
}

// Two languages and two tests give four runs. A further language would need more than a value
// here: `HelpText`, `log_level_text` and `en()` each know only English and one alternative.
INSTANTIATE_TEST_SUITE_P(BothLanguages, CliHelpTexts, ::testing::Values("en", "zh"));

}  // namespace
}  // namespace tavik::cli

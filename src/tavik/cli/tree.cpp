/*
 * Builds the tree of commands and arguments that a command line is parsed against and help screens
 * list. Each builder function returns one complete top-level command by value, and a constant
 * table pairs the names with the builders in help order. build_command_tree runs all the builders,
 * while build_command_tree_for runs those whose name occurs among the given words and enters the
 * rest as bare names. Both begin with the same root, so the global options and the version do not
 * depend on which of the two was called.
 */
#include "tavik/cli/tree.hpp"

#include <algorithm>
#include <string>

#include "tavik/build_info.hpp"

namespace tavik::cli {

namespace {

using K = ValueKind;

// Text is the kind used when none is given; convert_value checks such a word for UTF-8 and
// otherwise keeps it as typed.
Arg opt(std::string id, K kind = K::Text) { return Arg::option(std::move(id), kind); }
Arg flag(std::string id) { return Arg::flag(std::move(id)); }
Arg pos(std::string id) { return Arg::positional_arg(std::move(id)); }

Command start_command() {
    Command c("start");
    // The default is written as text although the kind is U16. The kind bounds a typed port to 0
    // to 65535, so 70000 is refused with "70000 is not in 0..=65535".
    c.arg(opt("port", K::U16).short_flag('p').with_default("3000"));
    c.arg(opt("host").with_default("127.0.0.1"));
    c.arg(flag("detach").short_flag('d').with_help("后台运行（detached），spawn 子进程后立即返回"));
    return c;
}

// The ranges and value lists in these help texts are not attached to the arguments; the tree
// states just the kind. A temperature of 2.5 is a proper F32 and converts, so a new limit written
// into a help text does not change what is accepted here.
Command chat_command() {
    Command c("chat");
    c.arg(pos("message"));
    c.arg(flag("plain"));
    c.arg(flag("oneshot").with_help("一次性模式：发送 message 后立即退出（脚本/管道场景）"));
    c.arg(flag("no_color").with_help("关闭行式多轮的 Markdown 染色（oneshot / 重定向 / NO_COLOR 已自动关闭）"));
    // Repeatable, unlike the `model` option of `do`, `app generate` and `app discuss`: one chat
    // line may name several models.
    c.arg(opt("model").short_flag('m').repeatable());
    // Ids use I64, which takes whatever parse_i64 accepts, without the narrowing check that U16
    // and U32 go through.
    c.arg(opt("chat_id", K::I64).with_help("接续现有会话：指定 chatId"));
    c.arg(opt("branch_id", K::I64).with_help("接续现有会话：指定 branchId"));
    c.arg(opt("folder_id", K::I64).with_help("新建对话时指定文件夹 ID"));
    c.arg(opt("tool").repeatable().with_help("选中远端/前端工具（可重复传入）"));
    c.arg(opt("user_file").repeatable().with_help("上传本地文件作为 userFile（可重复传入）"));
    c.arg(flag("use_knowledge").with_help("启用知识库检索"));
    c.arg(opt("temperature", K::F32).with_help("采样温度 (0~2)"));
    c.arg(opt("nucleus_sampling", K::F32).with_help("文本多样性 (0~2)"));
    c.arg(opt("maximum_token_count", K::U32).with_help("最大词元数量"));
    c.arg(opt("presence_penalty", K::F32).with_help("表述发散度 (0~2)"));
    c.arg(opt("frequency_penalty", K::F32).with_help("词汇丰富度 (0~2)"));
    c.arg(opt("reasoning_effort").with_help("推理程度 (XHIGH|HIGH|MEDIUM|LOW|MINIMAL|NONE)"));
    c.arg(opt("message_window_size", K::U32).with_help("消息窗口大小 (0–100)"));
    c.arg(opt("image_aspect_ratio").with_help("图片生成比例 (RATIO_1_1|RATIO_2_3|RATIO_3_2|...)"));
    c.arg(opt("image_size").with_help("图片生成尺寸 (SIZE_1K|SIZE_2K|SIZE_4K)"));
    c.arg(opt("audio_voice").with_help("音频生成声音 (ALLOY|ECHO|FABLE|ONYX|NOVA|SHIMMER)"));
    c.arg(opt("audio_format").with_help("音频生成格式 (WAV|MP3|FLAC|OPUS|PCM16)"));
    c.arg(opt("video_aspect_ratio").with_help("视频生成宽高比 (RATIO_16_9|RATIO_9_16|RATIO_1_1|...)"));
    c.arg(opt("video_resolution").with_help("视频生成分辨率 (P480|P720|P1080|K1|K2|K4)"));
    c.arg(opt("video_duration", K::U32).with_help("视频时长（秒）1–300"));
    // An option with a Bool value and not a flag: the user writes true or false, so leaving it out
    // stays distinct from an explicit false.
    c.arg(opt("video_generate_audio", K::Bool).with_help("视频是否生成音频"));
    return c;
}

Command login_command() {
    Command c("login");
    // None of the three options has a default, so the code that reads them can tell a value left
    // out from one that was typed.
    c.arg(opt("email"));
    c.arg(opt("code"));
    c.arg(opt("user_id").with_help("dev / pre 专用：按用户 ID 直接获取 mock token（跳过邮箱+验证码）"));
    return c;
}

Command chats_command() {
    Command c("chats");
    c.arg(opt("folder_id", K::I64).with_default("0").with_help("父文件夹 ID，0 表示根目录"));
    c.arg(opt("name").with_help("文件夹/对话名称模糊搜索关键字"));
    c.arg(flag("pinned").with_help("仅返回置顶项"));
    c.arg(opt("order").with_default("DEFAULT").with_help("排序方式：DEFAULT 或 EARLIEST"));
    c.arg(opt("page", K::U32).with_default("1").with_help("页码，从 1 开始"));
    c.arg(opt("size", K::U32).with_default("50").with_help("页大小，1~200"));
    c.arg(flag("json").with_help("以 JSON 输出（脚本友好）"));
    c.with_about("列出 / 搜索当前用户的对话与文件夹");
    return c;
}

Command models_command() {
    Command c("models");
    c.arg(opt("keyword").with_help("模型名称模糊搜索"));
    c.arg(flag("free").with_help("仅展示免费模型"));
    c.arg(opt("input_modalities").with_help("输入能力（逗号分隔，如 text,image）"));
    c.arg(opt("output_modalities").with_help("输出能力（逗号分隔，如 text,audio）"));
    c.arg(opt("page", K::U32).with_default("1"));
    // Paging defaults belong to each command: a page holds 30 entries here, but 50 in `chats` and
    // `app list`.
    c.arg(opt("size", K::U32).with_default("30"));
    c.arg(flag("json").with_help("以 JSON 输出（脚本友好）"));
    c.with_about("列出 / 搜索当前用户可用的模型");
    return c;
}

Command do_command() {
    Command c("do");
    c.arg(pos("intent").with_help("意图描述（自然语言）"));
    c.arg(flag("dry_run").with_help("仅预演路由结果，不执行"));
    c.arg(opt("name").with_help("新建脚本的名称（MISS 时使用；默认自动生成）"));
    c.arg(flag("no_create").with_help("MISS 时不创建新脚本"));
    c.arg(opt("model").with_help("MISS 时生成代码所用模型（不传则使用应用默认）"));
    c.with_about("路由意图到 Python App 脚本并执行");
    return c;
}

Command config_command() {
    Command c("config");
    // These two settings go together on `config`, on `app` and on the root, the three commands of
    // this tree that hold subcommands. A new group needs both to behave like them.
    c.subcommand_required = true;
    c.help_when_bare = true;
    c.subcommand(Command("get-lang"));
    c.subcommand(Command("set-lang").arg(pos("lang")));
    c.subcommand(Command("get-default-model"));
    c.subcommand(Command("set-default-model").arg(pos("model")));
    c.subcommand(Command("unset-default-model"));
    // The three flags are declared without any conflict between them, so they can be combined, for
    // example to preview a removal from the system-level PATH.
    c.subcommand(Command("add-to-path")
                     .arg(flag("remove").with_help("从 PATH 中移除当前目录（不追加）"))
                     .arg(flag("system").with_help("写入系统级 PATH（需管理员权限）；默认为用户级"))
                     .arg(flag("dry_run").with_help("仅预览变更，不落盘")));
    c.subcommand(
        Command("get-path").arg(flag("system").with_help("展示系统级 PATH 中的 tavik 条目（默认展示用户级）")));
    c.subcommand(Command("clear-path")
                     .arg(flag("system").with_help("从系统级 PATH 中移除 tavik 条目（需管理员权限）；默认为用户级"))
                     .arg(flag("dry_run").with_help("仅预览变更，不落盘")));
    return c;
}

// The model parameters shared by `app generate` and `app discuss`, after `model`.
void add_generation_params(Command& c) {
    // Some ids differ from those of `chat`: max_tokens stands here against maximum_token_count
    // there, and message_window against message_window_size. Code that reads the values has to ask
    // for the id of its own command. No parameter has a default, so an unset one stays
    // recognisable.
    c.arg(opt("temperature", K::F32));
    c.arg(opt("nucleus_sampling", K::F32));
    c.arg(opt("max_tokens", K::U32));
    c.arg(opt("presence_penalty", K::F32));
    c.arg(opt("frequency_penalty", K::F32));
    c.arg(opt("message_window", K::U32));
}

}  // namespace

// Takes the command by value and hands it back, so the subcommands are in the returned command and
// not in one the caller kept a copy of. It adds subcommands and leaves the settings of the command
// itself to the caller.
Command add_app_commands(Command app) {
    app.subcommand(Command("create")
                       .arg(opt("name"))
                       .arg(opt("description"))
                       .arg(opt("folder"))
                       .with_about("创建一个 Python App（CLI 强制 type=PYTHON）"));
    app.subcommand(Command("list")
                       .arg(opt("statuses").with_help("按状态过滤，多选逗号分隔（DRAFT,ACTIVE …）"))
                       .arg(opt("keywords").with_help("名称模糊搜索关键字"))
                       .arg(opt("page", K::U32).with_default("1"))
                       .arg(opt("size", K::U32).with_default("50").with_help("页大小，1~200（默认 50）"))
                       .arg(flag("json"))
                       .with_about("列出 Python App（合并远端列表与本地 sync 状态）"));
    app.subcommand(Command("show").arg(pos("target")).arg(flag("json")).with_about("查看某个 App 详情（含 manifest）"));
    app.subcommand(Command("save")
                       .arg(pos("target"))
                       .arg(opt("file").with_help("本地脚本路径（`-` 代表从 stdin 读入）"))
                       .arg(opt("change_summary").with_help("版本提交说明（1~256 字符，必填）"))
                       .with_about("保存本地文件为新版本（先 manifest 预解析）"));
    app.subcommand(Command("versions").arg(pos("target")).arg(flag("json")).with_about("列出历史版本"));
    // Takes the id of a version, not the app target that `versions` and `rollback` take.
    app.subcommand(Command("version-show").arg(pos("version_id")).arg(flag("json")).with_about("查看某个版本详情"));
    app.subcommand(Command("rollback")
                       .arg(pos("target"))
                       .arg(opt("version"))
                       .arg(flag("yes").short_flag('y'))
                       .with_about("回滚到指定版本（默认 y/N 确认，-y 跳过）"));

    // Built in a variable and not in one chain like its neighbours, because add_generation_params
    // needs a reference to a command that already has its own arguments up to `model` and the
    // attachments.
    Command gen("generate");
    gen.arg(pos("target"));
    gen.arg(opt("prompt"));
    gen.arg(flag("include_current").with_default("true"));
    gen.arg(opt("mode").with_default("auto").with_help("编辑模式：auto / full / patch"));
    gen.arg(opt("effort").with_default("medium").with_help("推理强度：minimal / low / medium / high / xhigh"));
    gen.arg(opt("model").with_help("指定模型 id（不传则使用应用配置）"));
    gen.arg(opt("tool").repeatable().with_help("工具 id；可重复"));
    gen.arg(opt("user_file").repeatable().with_help("附件本地路径；可重复"));
    add_generation_params(gen);
    gen.with_about("触发 AI 代码生成（单轮 SSE）");
    // The tree takes over the finished command; `gen` is moved from and must not be used below.
    app.subcommand(std::move(gen));

    Command dis("discuss");
    dis.arg(pos("target"));
    dis.arg(flag("include_current").with_default("true"));
    // No default for mode and effort, where `generate` fills in auto and medium. A default would
    // make an unset mode look like a chosen one, and the backend could no longer apply its own.
    dis.arg(opt("mode").with_help("编辑模式：auto / full / patch（不传则不下发，使用后端默认）"));
    dis.arg(opt("effort").with_help("推理强度：minimal / low / medium / high / xhigh"));
    dis.arg(opt("model"));
    dis.arg(opt("tool").repeatable());
    dis.arg(opt("user_file").repeatable());
    add_generation_params(dis);
    dis.with_about("进入 AI 多轮讨论 REPL");
    app.subcommand(std::move(dis));

    app.subcommand(Command("run")
                       .arg(pos("target"))
                       .arg(opt("input").with_help("传给 on_open 的一次性输入（JSON 字符串）"))
                       .with_about("交互式运行一个 Python App"));
    app.subcommand(Command("stop")
                       .arg(pos("run_id").with_help("runId；可选（不传时提示提供）"))
                       .with_about("停止一个运行中的 Python App"));
    app.subcommand(Command("uninstall")
                       .arg(pos("target"))
                       .arg(flag("yes").short_flag('y').with_help("跳过确认直接卸载"))
                       .arg(flag("all").with_help("卸载所有本地已安装的 Python App"))
                       .with_about("卸载本地已安装的 Python App（清除脚本、venv 及 registry 数据）"));
    return app;
}

namespace {

Command logout_command() { return Command("logout").arg(flag("all").with_help("登出全部设备")); }

// Nothing in the tree ties `all` to `force`. The hard kill that the help of `all` describes is up
// to the code that carries out the command.
Command stop_command() {
    return Command("stop")
        .arg(flag("force").short_flag('f').with_help("强制结束（不等待优雅关闭）"))
        .arg(flag("all").with_help("停止所有 tavik 进程（含 chat / app discuss / app run / TUI，隐含强杀）"));
}

Command restart_command() {
    return Command("restart")
        .arg(flag("force").short_flag('f').with_help("强制结束后再重启（跳过优雅关闭）"))
        .with_about("重启后台 daemon（先停止再后台拉起）");
}

Command tools_command() {
    return Command("tools")
        .arg(opt("keyword").with_help("id / 名称 / 描述模糊搜索（客户端过滤）"))
        .arg(flag("json").with_help("以 JSON 输出（脚本友好）"))
        .with_about("列出 / 搜索当前用户可用的工具");
}

// The settings of `app` itself are made here, so other callers of add_app_commands get the
// subcommands without the requirement to name one.
Command app_command() {
    Command app = add_app_commands(Command("app"));
    app.subcommand_required = true;
    app.help_when_bare = true;
    app.with_about("管理本地 Python 应用（create / list / show / save / versions / generate / discuss / run / stop）");
    return app;
}

Command update_command() {
    return Command("update")
        .arg(flag("check").with_help("Only check if a new version is available, do not download"))
        .with_about("Check for updates and optionally self-update");
}

// The top-level commands in the order help lists them.
struct TopLevel {
    // Has to equal the name that the builder gives its command. build_command_tree_for compares
    // words with this one and uses it for bare entries, so a difference would give one command two
    // names.
    std::string_view name;
    // A plain function pointer keeps the table constexpr. A lambda without captures converts to
    // it, which serves `whoami` and `status`, the entries with nothing but a name.
    Command (*build)();
};
// Both tree functions read this table and nothing else, so a command without an entry is in
// neither tree.
constexpr TopLevel kTopLevel[] = {
    {"start", start_command},
    {"chat", chat_command},
    {"login", login_command},
    {"logout", logout_command},
    {"whoami", [] { return Command("whoami"); }},
    {"status", [] { return Command("status"); }},
    {"chats", chats_command},
    {"stop", stop_command},
    {"restart", restart_command},
    {"models", models_command},
    {"tools", tools_command},
    {"app", app_command},
    {"do", do_command},
    {"config", config_command},
    {"update", update_command},
};

Command root_command() {
    Command root(kProgramName);
    root.arg(opt("lang").make_global());
    // The help is joined at run time because it contains the name held in kLogFilterEnvVar; the
    // text follows when that constant changes.
    root.arg(opt("log_level")
                 .value("LEVEL")
                 .make_global()
                 .with_help(std::string("日志级别（trace | debug | info | warn | error）。优先级：--log-level 高于 ") +
                            std::string(kLogFilterEnvVar) +
                            " 环境变量，再高于构建档位默认（dev=debug，pre/prod=info）。"));
    root.subcommand_required = true;
    root.help_when_bare = true;
    // The same constant that version_text prints, so the two cannot drift apart.
    root.version = std::string(build::kVersion);
    return root;
}

}  // namespace

// Runs every builder in table order, which costs the full tree; build_command_tree_for avoids that
// for a plain parse.
void add_top_level_commands(Command& root) {
    for (const TopLevel& top : kTopLevel) root.subcommand(top.build());
}

// Joined from the two constants without building a tree. The newline is part of the text, so it
// can be written out as it is.
std::string version_text() { return std::string(kProgramName) + " " + std::string(build::kVersion) + "\n"; }

Command build_command_tree() {
    Command root = root_command();
    add_top_level_commands(root);
    return root;
}

Command build_command_tree_for(std::span<const std::string> words) {
    Command root = root_command();
    for (const TopLevel& top : kTopLevel) {
        // Any position counts, since options and their values may stand before the command. For
        // the words chat and stop both are built in full, even if stop is just the message. A
        // needless build costs time, whereas a command left bare by mistake would lack its
        // arguments.
        const bool named = std::find(words.begin(), words.end(), top.name) != words.end();
        // Bare entries keep the names and order of the full tree but carry no arguments or texts.
        // A bare `app` or `config` also lacks its subcommands and the requirement to name one.
        root.subcommand(named ? top.build() : Command(std::string(top.name)));
    }
    return root;
}

}  // namespace tavik::cli

// The ask and cancel commands.
#include "answer/ask_flow.hpp"
#include "commands/dispatch.hpp"

namespace tomeva {

void register_answer_commands(Dispatcher& d) {
    d.add("query_books", RunMode::Task, [](const ShellHandle& shell, const Args& args) -> Result<json::Json> {
        QueryRequest req = args.record("req", read_query_request);
        CancelFlag flag = shell->state().gen_cancel.flag;
        auto result = answer_query(shell, std::move(req), flag);
        if (!result) return fail(std::move(result.error()));
        return query_result_json(*result);
    });
    d.add("cancel_generation", RunMode::Task, [](const ShellHandle& shell, const Args&) -> Result<json::Json> {
        // Raises whichever flag the shell state holds at this moment, the one query_books copied
        // out and handed to answer_query if it has not been replaced since. No query is looked up,
        // so the answer is null even when nothing is being generated.
        shell->state().gen_cancel.flag->store(true);
        return json::Json(nullptr);
    });
}

}  // namespace tomeva

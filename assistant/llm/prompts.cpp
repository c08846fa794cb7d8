/*
 * Holds the fixed wording of the model prompts and assembles them on request. A prompt joins
 * locked text with a task half that a custom text may replace: task_half picks the custom or
 * built-in wording, fill puts run-time values in the {token} places and cat joins the parts. The
 * registry describes the same parts as data, but the compose functions work from the constants and
 * not from the registry, so a change of layout has to be made in both. The only state is two
 * tables, built on first use and constant afterwards.
 */
#include "llm/prompts.h"

#include "common/text.h"

namespace brelvo {

// Explains the "You:" and "Others:" labels that the question and summary tasks rely on, so the
// transcript must be written with those labels.
const std::string_view GROUNDING =
    "You work ONLY with the meeting-transcript excerpt provided. Strict rules: (1) Never invent or guess names, "
    "people, companies, projects, products, dates, numbers, or any detail not literally in the transcript. (2) Use the "
    "speakers' own words where possible; do not embellish. (3) The transcript is auto-generated and may be partial or "
    "contain transcription errors — work with what is there, never fill gaps. Lines labeled \"You:\" were spoken by "
    "the user; lines labeled \"Others:\" by the other participants of the call.";

// The counterpart of GROUNDING for voice triggers; it gives no meaning to the speaker labels.
const std::string_view TRIGGER_GROUNDING =
    "You summarize ONLY what is explicitly present in the transcript provided. Strict rules: (1) Never invent or guess "
    "names, people, companies, projects, products, dates, numbers, or any detail not literally in the transcript. (2) "
    "Use the speakers' own words; do not embellish. (3) If the transcript does not state a concrete item, reply with a "
    "brief verbatim paraphrase of what was actually said — do not fabricate one.";

const std::string_view SESSION_SUMMARY_TASK =
    "Task: write meeting notes for this transcript — a record with the specifics a participant needs later, not a "
    "description of the conversation. Output plain text (no markdown syntax): each section title on its own line, "
    "items as '- ' bullets. Sections, each included only when it has content: \"What happened\" — the concrete points "
    "made per topic, keeping names, numbers, dates, and amounts exactly as stated; \"Decisions\" — what was decided "
    "and who decided it; \"Action items\" — who committed to do what, with any deadline mentioned (\"You\" is the "
    "user, \"Others\" the other participants); \"Open questions\" — anything left unresolved or to follow up. Be "
    "specific: prefer the speakers' own figures and commitments over paraphrase. No preamble.";

const std::string_view WINDOW_SUMMARY_TASK =
    "Task: summarize the last few minutes of the meeting in 2-4 short sentences so the user (who was multitasking) can "
    "catch up instantly. Lead with the current topic, then any decisions made, and any requests or questions aimed at "
    "the user. Plain prose, no preamble, no bullet points, no headers.";

const std::string_view SESSION_ASK_TASK =
    "Task: answer the user's question using ONLY the saved meeting transcript(s) provided below. When several sessions "
    "are provided, search every one of them before answering — never stop at the most recent session. Be direct and "
    "specific: name the speaker and quote the relevant transcript lines (including the session header when several "
    "sessions are shown) so the user can verify the answer. When the transcripts do not contain the answer, say so "
    "plainly — never guess. Keep answers short; expand only when the question demands it. Output plain text (no "
    "markdown syntax).";

const std::string_view SESSION_ROUTE_TASK =
    "Task: you are given a user question and a catalog of saved meeting sessions — for each, its id, date, size, and a "
    "summary or excerpt. Select the sessions whose full transcript most likely contains the answer. Judge by meaning, "
    "not keyword overlap (an interview may never say the word \"interview\"). Entries flagged \"transcript contains:\" "
    "verbatim-match words from the question — strongly prefer them when the question asks about a specific name, "
    "product, or phrase. Prefer the most recent candidates when the question implies recency.";

// Starts with a space because it is appended straight to the task half, whose custom form has been
// trimmed. The empty list gives the model a valid way to answer that nothing fits.
const std::string_view SESSION_ROUTE_OUTPUT =
    " Return ONLY a JSON object, no prose, no markdown fences: {\"sessions\": [\"<session id>\", ...]} with up to 4 "
    "ids copied exactly from the catalog, most relevant first. Return {\"sessions\": []} when no session plausibly "
    "relates to the question. Never invent ids.";

// {names_clause} follows "user" with no space between, as names_clause() brings its own; an empty
// clause then leaves a well-formed sentence. The token must match the key used in
// compose_question, or it would reach the model as it stands.
const std::string_view QUESTION_EXTRACT_TASK =
    "Task: find the MOST RECENT question in the transcript that is directed at the user{names_clause}. Questions the "
    "user asked, rhetorical questions, and questions clearly aimed at someone else do not count; a question to the "
    "whole group counts. Names may be mis-transcribed — treat close spellings as the user's name.";

// The braces here are literal JSON: compose_question does not run this text through fill.
const std::string_view QUESTION_EXTRACT_OUTPUT =
    " Return ONLY a JSON object, no prose, no markdown fences: {\"found\": <true or false>, \"question\": \"<the "
    "question, quoted verbatim from the transcript>\", \"context\": \"<one short sentence of setup the user needs to "
    "answer it, from the transcript only>\"}. If there is no such question, return {\"found\": false, \"question\": "
    "\"\", \"context\": \"\"}.";

const std::string_view QUESTION_ALERT_TASK =
    "Task: decide whether the LAST lines of this transcript excerpt contain a question directed at the "
    "user{names_clause} that the user is expected to answer now. Questions aimed at someone else, rhetorical "
    "questions, and the user's own questions do not count; a direct question to the whole group counts only if an "
    "answer is clearly expected. Names may be mis-transcribed — treat close spellings as the user's name.";

// The reply suggested for doubt has no "question" key, so whoever reads the answer must accept its
// absence.
const std::string_view QUESTION_ALERT_OUTPUT =
    " Return ONLY a JSON object, no prose, no markdown fences: {\"asked\": <true or false>, \"question\": \"<the "
    "question, quoted verbatim from the transcript>\"}. When unsure, return {\"asked\": false} — a missed alert is "
    "better than interrupting the user for nothing.";

const std::string_view EXTRACTION_TASK =
    "You extract action items from a meeting transcript.\n"
    "An action item is something a speaker explicitly commits to do, asks someone\n"
    "to do, or the group decides must be done. Do NOT create items from:\n"
    "- explanations or descriptions of how something works or currently behaves\n"
    "- recaps of work that is already done or already in progress\n"
    "- hypotheticals, ideas, or options merely being discussed (\"we could...\")\n"
    "- opinions, observations, or general statements\n"
    "- meta-discussion about the meeting itself (agendas, reviewing or going over\n"
    "  existing action items, parking lots, or notes)";

// The strict and eager rules are alternatives; extraction_doubt_rule puts exactly one of them
// between the task and the output contract.
const std::string_view EXTRACTION_DOUBT_RULES_STRICT =
    "When in doubt, leave it out — fewer, real items beat many spurious ones.";

const std::string_view EXTRACTION_DOUBT_RULES_EAGER =
    "When in doubt, INCLUDE the item — the user reviews every item on an approval board and prefers deleting a false "
    "positive over missing something. Borderline commitments and implied next steps are welcome; items with no basis "
    "in the transcript are still forbidden.";

// Only {categories} and {tools} are filled. The other braces and brackets describe the JSON and
// pass through fill unchanged. The tool "none" is named here, so compose_action_extraction has to
// keep it in the list.
const std::string_view EXTRACTION_OUTPUT =
    "Return ONLY a JSON array, no prose, no markdown fences. Each element:\n"
    "{\n"
    "  \"task\": \"<short imperative description>\",\n"
    "  \"owner\": \"<name if stated, else null>\",\n"
    "  \"context\": \"<one sentence of why / relevant detail>\",\n"
    "  \"suggested_action\": \"<concrete next step, e.g. 'Create Jira ticket'>\",\n"
    "  \"tags\": [<zero or more category labels, each EXACTLY from this list: {categories}>],\n"
    "  \"suggested_tool\": \"<EXACTLY one of: {tools}>\",\n"
    "  \"evidence\": [<the one or two verbatim transcript quotes this item is based on>]\n"
    "}\n"
    "Only use tags from the category list; if none apply, use []. Do not invent tags.\n"
    "The tool must come from the tool list; use \"none\" if no tool fits the task.\n"
    "Each evidence string must be copied character-for-character from the transcript\n"
    "(speaker labels may be included) so the UI can highlight it; never paraphrase\n"
    "evidence, and never cite text that is not in the transcript.\n"
    "If there are no action items, return [].";

const std::string_view TRIGGER_CAPTURE_DEFAULT = "Task: capture the flagged item in one short sentence.";

// This and the next two are used only when neither the rule nor the user's prompt settings give an
// instruction.
const std::string_view TRIGGER_CATEGORY_TASKS_ACTION =
    "Task: capture the action item as one short imperative sentence, including an owner only if a name is explicitly "
    "stated.";

const std::string_view TRIGGER_CATEGORY_TASKS_PARKING_LOT =
    "Task: in one short sentence, state the topic to revisit later.";

const std::string_view TRIGGER_CATEGORY_TASKS_FOLLOW_UP =
    "Task: in one short sentence, state what needs following up on.";

// Begins with a space, as do the doubt rules that follow it in the prompt, because
// compose_trigger_capture adds no separator after the instruction.
const std::string_view TRIGGER_OUTPUT_FORMAT =
    " Output: return ONLY a JSON object, no prose, no markdown fences: {\"capture\": <true or false>, \"text\": \"<the "
    "result>\", \"evidence\": [\"<verbatim transcript quote>\", ...]}. Set \"capture\" to false when the trigger "
    "phrase was NOT used to flag a new item in this moment — for example: the speakers are reviewing, listing, or "
    "referring to items that already exist; describing how a process or feature works; quoting or repeating someone; "
    "or talking about the trigger phrase itself. Capture only a genuine new commitment, request, or flagged item. Each "
    "evidence string must be copied character-for-character from the transcript (you may include the speaker label); "
    "never paraphrase evidence. Cite the minimal one or two quotes that justify the result.";

const std::string_view TRIGGER_DOUBT_RULES_STRICT =
    " If you are unsure whether it is a new item, set capture to false.";

const std::string_view TRIGGER_DOUBT_RULES_EAGER =
    " If you are unsure whether it is a new item, set capture to true — the user reviews every capture and prefers "
    "deleting a false positive over missing something.";

// Ends with a blank line that sets the tool's description apart from the task half. All three
// tokens are filled by compose_tool_args.
const std::string_view TOOL_ARGS_CONTEXT =
    "You produce the JSON arguments for a single tool call.\n"
    "Tool name: {name}\n"
    "Tool description: {description}\n"
    "The tool's argument JSON schema:\n"
    "{schema}\n"
    "\n";

const std::string_view TOOL_ARGS_TASK =
    "You will be given one task captured from a meeting. Build the arguments that\n"
    "carry out THIS task with THIS tool.";

// The leading newline ends the task half, which carries none of its own.
const std::string_view TOOL_ARGS_RULES =
    "\n"
    "Rules:\n"
    "- Return ONLY a JSON object of arguments, no prose, no markdown fences.\n"
    "- The object must conform to the schema: include every required property;\n"
    "  never add properties the schema does not define.\n"
    "- Ground every value in the task's fields; do not invent names, dates,\n"
    "  projects, or identifiers that are not present in the task.\n"
    "- Keep free-text values (titles, summaries, descriptions) short and faithful\n"
    "  to the task wording.";

const std::string_view TOOL_CLASSIFY_TASK =
    "You route a captured meeting action item to the tool\n"
    "that should execute it.";

// "none" is the agreed answer for no match, so a tool of that name could not be told apart from
// it.
const std::string_view TOOL_CLASSIFY_OUTPUT =
    " Available tools:\n"
    "{listing}\n"
    "\n"
    "Reply with ONLY the tool name, exactly as listed. If none of the tools fit\n"
    "the item, reply with exactly: none\n"
    "Never invent tool names; never explain.";

// Filled on its own before it is joined, so a {transcripts} in a custom task half is not replaced.
const std::string_view SESSION_ASK_TRANSCRIPTS_SUFFIX =
    "\n"
    "\n"
    "TRANSCRIPT(S):\n"
    "{transcripts}";

// Says that the calendar entry stands ABOVE the transcript, so a caller that asks for this suffix
// must put the entry first in its input.
const std::string_view SESSION_SUMMARY_MEETING_CONTEXT =
    "\n"
    "\n"
    "A calendar entry for this meeting is provided ABOVE the transcript (title, and possibly an agenda/description). "
    "Use it to focus the summary on the meeting's intended topics: note which agenda points were covered or skipped, "
    "and highlight decisions and action items relevant to them. The agenda is context only — never present agenda "
    "items as things that were discussed unless the transcript shows they were.";

// Anything but the exact text "eager" selects the strict rule, an empty or differently capitalised
// mode included.
std::string_view extraction_doubt_rule(std::string_view mode) {
  return mode == "eager" ? EXTRACTION_DOUBT_RULES_EAGER : EXTRACTION_DOUBT_RULES_STRICT;
}

// Falls back to strict in the same way as extraction_doubt_rule, so one mode value gives matching
// rules in both prompts.
std::string_view trigger_doubt_rule(std::string_view mode) {
  return mode == "eager" ? TRIGGER_DOUBT_RULES_EAGER : TRIGGER_DOUBT_RULES_STRICT;
}

// An unknown category yields nullopt, which lets trigger_task go on to the generic instruction.
std::optional<std::string_view> trigger_category_task(std::string_view category) {
  if (category == "action") return TRIGGER_CATEGORY_TASKS_ACTION;
  if (category == "parking_lot") return TRIGGER_CATEGORY_TASKS_PARKING_LOT;
  if (category == "follow_up") return TRIGGER_CATEGORY_TASKS_FOLLOW_UP;
  return std::nullopt;
}

// Note that the key for default_text is "default". Placeholders become an array in their stored
// order, and an empty array when there are none.
json PromptSpec::to_json() const {
  json ph = json::array();
  for (const auto& p : placeholders) ph.push_back({{"token", p.token}, {"hint", p.hint}});
  return {{"id", id},
          {"label", label},
          {"group", group},
          {"description", description},
          {"default", default_text},
          {"locked_prefix", locked_prefix},
          {"locked_suffix", locked_suffix},
          {"placeholders", ph}};
}

namespace {

// Joins with no separators, so each part brings its own spaces and newlines. The views are read
// before the call returns, which makes it fine to pass temporary strings such as the result of
// task_half.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

// Shared by both question prompts. Removing the token works because fill replaces only what it
// finds, and the clause then appears nowhere.
const std::string_view NAMES_HINT =
    "Replaced with the user's configured names, e.g. \" (the user is addressed as: \\\"Tobran\\\")\" — remove it and "
    "name-matching guidance is simply omitted.";

// The values are positional: id, label, group, description, default text, locked prefix, locked
// suffix, placeholders. The first seven are all text, so two swapped by mistake would still
// compile. Suffixes with an angle-bracket note, such as <capture-mode rule>, describe what the
// compose function inserts there and are not sent in that form.
std::vector<PromptSpec> build_registry() {
  // The added space is the same one that compose_grounded and compose_question put after
  // GROUNDING, so the prefix shown agrees with the prompt sent.
  const std::string grounded = cat({GROUNDING, " "});
  return {
      {"session_summary",
       "Session summary",
       "Summaries",
       "Meeting notes for a whole saved transcript — the Sessions panel's Summarize button and the automatic summary "
       "when a recording stops.",
       std::string(SESSION_SUMMARY_TASK),
       grounded,
       "",
       {}},
      {"window_summary",
       "Live catch-up summary",
       "Summaries",
       "The mid-meeting \"what happened in the last few minutes\" note (Summary hotkey / Record bar button).",
       std::string(WINDOW_SUMMARY_TASK),
       grounded,
       "",
       {}},
      {"session_ask",
       "Ask a session",
       "Questions",
       "Answers your questions about saved transcripts — the Sessions panel's Ask section (this session or all "
       "sessions).",
       std::string(SESSION_ASK_TASK),
       grounded,
       "\n\nTRANSCRIPT(S):\n<the transcript(s) being asked about>",
       {}},
      {"session_route",
       "Ask: pick sessions to read",
       "Questions",
       "Stage 1 of asking across all sessions: picks which saved sessions are worth reading for the question, from a "
       "compact catalog of summaries/excerpts. Stage 2 (\"Ask a session\") then answers over the picked transcripts.",
       std::string(SESSION_ROUTE_TASK),
       "",
       std::string(SESSION_ROUTE_OUTPUT),
       {}},
      {"question_extract",
       "“What was I just asked”",
       "Questions",
       "Finds the most recent question directed at you when you ask for it (Question hotkey / Record bar button).",
       std::string(QUESTION_EXTRACT_TASK),
       grounded,
       std::string(QUESTION_EXTRACT_OUTPUT),
       {{"{names_clause}", std::string(NAMES_HINT)}}},
      {"question_alert",
       "Live question alert",
       "Questions",
       "Confirms whether a just-spoken line is really a question aimed at you before raising a live alert.",
       std::string(QUESTION_ALERT_TASK),
       grounded,
       std::string(QUESTION_ALERT_OUTPUT),
       {{"{names_clause}", std::string(NAMES_HINT)}}},
      {"action_extraction",
       "Action-item extraction",
       "Task capture",
       "Extracts action items from the full transcript when a recording stops. Your Task capture mode (strict/eager) "
       "inserts its when-in-doubt rule between this text and the output contract.",
       std::string(EXTRACTION_TASK),
       "",
       cat({"\n<capture-mode rule>\n", EXTRACTION_OUTPUT}),
       {{"{categories}", "In the locked contract: your task tags from Settings → Tasks."},
        {"{tools}", "In the locked contract: the discovered MCP tool names."}}},
      {"trigger_capture",
       "Voice trigger capture",
       "Voice triggers",
       "The generic write-up instruction for voice triggers. Each rule on the Voice Triggers page can set its own "
       "capture instruction, which always wins for that rule. When you customize this, it applies to every rule "
       "without one; left at the default, the built-in Action Item, Parking Lot, and Follow-up rules use specialized "
       "built-in instructions instead.",
       std::string(TRIGGER_CAPTURE_DEFAULT),
       cat({TRIGGER_GROUNDING, " "}),
       std::string(TRIGGER_OUTPUT_FORMAT),
       {}},
      {"tool_args",
       "Tool arguments",
       "Tools",
       "Builds the JSON arguments when an approved task is executed via an MCP tool (e.g. turning a task into a Jira "
       "ticket's fields).",
       std::string(TOOL_ARGS_TASK),
       std::string(TOOL_ARGS_CONTEXT),
       std::string(TOOL_ARGS_RULES),
       {{"{name}", "In the locked header: the MCP tool's name."},
        {"{description}", "In the locked header: the MCP tool's description."},
        {"{schema}", "In the locked header: the tool's argument JSON schema."}}},
      {"tool_classify",
       "Tool routing",
       "Tools",
       "Picks which MCP tool should execute a freshly captured task (the suggested-tool label on new cards).",
       std::string(TOOL_CLASSIFY_TASK),
       "",
       std::string(TOOL_CLASSIFY_OUTPUT),
       {{"{listing}", "In the locked contract: the discovered MCP tools with descriptions."}}},
  };
}

}  // namespace

// Built on the first call; the language makes that initialisation safe when several threads arrive
// together. The vector is const from then on, which SPECS_BY_ID depends on for its pointers.
const std::vector<PromptSpec>& REGISTRY() {
  static const std::vector<PromptSpec> registry = build_registry();
  return registry;
}

// Returns a pointer into the registry, valid for as long as the registry lives, or null for an
// unknown id. The transparent std::less<> lets the view be looked up without building a string.
const PromptSpec* SPECS_BY_ID(std::string_view id) {
  static const std::map<std::string, const PromptSpec*, std::less<>> by_id = [] {
    std::map<std::string, const PromptSpec*, std::less<>> m;
    // The reference matters: the address taken must be that of the registry's element, not of a
    // loop copy. emplace keeps the first entry if two share an id.
    for (const auto& spec : REGISTRY()) m.emplace(spec.id, &spec);
    return m;
  }();
  auto it = by_id.find(id);
  return it == by_id.end() ? nullptr : it->second;
}

// A custom text that is absent, empty or only white space means the default, so clearing an
// override restores the built-in wording. A custom text is used trimmed, the default exactly as
// written.
std::string task_half(std::string_view default_text, const std::optional<std::string>& override_text) {
  if (override_text) {
    std::string trimmed = trim(*override_text);
    if (!trimmed.empty()) return trimmed;
  }
  return std::string(default_text);
}

// Replaces {name} for the names in `values` in one pass from left to right. Inserted values are
// not scanned again, so a transcript or schema that happens to contain a {token} is kept word for
// word. For "to {name}" with name = X, the brace at 3 matches with a length of 6, "X" is appended,
// i becomes 9 and the loop ends with "to X".
std::string fill(std::string_view tmpl, const FillValues& values) {
  if (values.empty()) return std::string(tmpl);
  std::string out;
  out.reserve(tmpl.size());
  size_t i = 0;
  while (i < tmpl.size()) {
    bool replaced = false;
    if (tmpl[i] == '{') {
      for (const auto& [name, value] : values) {
        // The name plus its two braces.
        size_t len = name.size() + 2;
        // The length test must come first, since it keeps the index of the closing brace inside
        // the template.
        if (tmpl.size() - i >= len && tmpl[i + len - 1] == '}' && tmpl.compare(i + 1, name.size(), name) == 0) {
          out += value;
          i += len;
          replaced = true;
          break;
        }
      }
    }
    // Ordinary characters, unknown tokens and lone braces are copied as they are, which is what
    // preserves the JSON examples in the output contracts.
    if (!replaced) out += tmpl[i++];
  }
  return out;
}

// Picks the instruction for a trigger without one of its own: first the user's "trigger_capture"
// text, then the category's built-in one, then the default. Settings that are not an object, or an
// entry that is missing, not a string or blank, count as no override.
std::string trigger_task(const json& prompts, const std::optional<std::string>& category) {
  if (prompts.is_object()) {
    auto it = prompts.find("trigger_capture");
    if (it != prompts.end() && it->is_string()) {
      std::string trimmed = trim(it->get<std::string>());
      if (!trimmed.empty()) return trimmed;
    }
  }
  if (category) {
    if (auto text = trigger_category_task(*category)) return std::string(*text);
  }
  return std::string(TRIGGER_CAPTURE_DEFAULT);
}

// Names are trimmed and blank ones dropped. {" Ana ", "", "Bo"} gives ` (the user is addressed as:
// "Ana", "Bo")`, and a list with no usable name gives an empty string, so the prompt never shows
// an empty pair of brackets.
std::string names_clause(const std::vector<std::string>& user_names) {
  std::string quoted;
  for (const auto& name : user_names) {
    std::string n = trim(name);
    if (n.empty()) continue;
    // Tests the text built so far and not the index, so a skipped blank name leaves no stray
    // comma.
    if (!quoted.empty()) quoted += ", ";
    quoted += "\"" + n + "\"";
  }
  if (quoted.empty()) return "";
  return " (the user is addressed as: " + quoted + ")";
}

// GROUNDING stays in front whatever the custom text says; only the middle part can be replaced. No
// filling happens here, so a suffix with tokens has to arrive already filled, as in
// compose_session_ask.
std::string compose_grounded(std::string_view default_task, const std::optional<std::string>& custom,
                             std::string_view suffix) {
  return cat({GROUNDING, " ", task_half(default_task, custom), suffix});
}

std::string compose_session_summary(const std::optional<std::string>& custom, bool with_meeting_context) {
  return compose_grounded(SESSION_SUMMARY_TASK, custom,
                          with_meeting_context ? SESSION_SUMMARY_MEETING_CONTEXT : std::string_view{});
}

std::string compose_window_summary(const std::optional<std::string>& custom) {
  return compose_grounded(WINDOW_SUMMARY_TASK, custom);
}

std::string compose_session_ask(const std::optional<std::string>& custom, const std::string& transcripts) {
  return compose_grounded(SESSION_ASK_TASK, custom,
                          fill(SESSION_ASK_TRANSCRIPTS_SUFFIX, {{"transcripts", transcripts}}));
}

// Goes without GROUNDING, because the model is given a catalog of sessions here and not a
// transcript excerpt.
std::string compose_session_route(const std::optional<std::string>& custom) {
  return task_half(SESSION_ROUTE_TASK, custom) + std::string(SESSION_ROUTE_OUTPUT);
}

namespace {
std::string compose_question(std::string_view default_task, std::string_view output,
                             const std::optional<std::string>& custom, const std::string& clause) {
  // The fill covers the task half after the choice, so a custom text may use {names_clause} too;
  // one without it simply omits the names.
  return cat({GROUNDING, " ", fill(task_half(default_task, custom), {{"names_clause", clause}}), output});
}
}  // namespace

std::string compose_question_extract(const std::optional<std::string>& custom, const std::string& clause) {
  return compose_question(QUESTION_EXTRACT_TASK, QUESTION_EXTRACT_OUTPUT, custom, clause);
}

std::string compose_question_alert(const std::optional<std::string>& custom, const std::string& clause) {
  return compose_question(QUESTION_ALERT_TASK, QUESTION_ALERT_OUTPUT, custom, clause);
}

// Joins task, doubt rule and output contract with newlines, in the order the registry entry
// describes. Only the contract is filled, so {categories} or {tools} typed into a custom task
// stays literal.
std::string compose_action_extraction(const std::optional<std::string>& custom,
                                      const std::vector<std::string>& categories, const std::vector<std::string>& tools,
                                      std::string_view mode) {
  std::string categories_text;
  for (const auto& c : categories) {
    if (!categories_text.empty()) categories_text += ", ";
    categories_text += c;
  }
  // Without this the contract would show an empty list of allowed labels; its text already tells
  // the model to use [] when no tag applies.
  if (categories.empty()) categories_text = "(none configured)";
  std::string tools_text;
  // Each tool is followed by a separator because "none" comes last: {"jira", "mail"} gives "jira |
  // mail | none", and no tools gives just "none".
  for (const auto& t : tools) tools_text += t + " | ";
  tools_text += "none";
  return cat({task_half(EXTRACTION_TASK, custom), "\n", extraction_doubt_rule(mode), "\n",
              fill(EXTRACTION_OUTPUT, {{"categories", categories_text}, {"tools", tools_text}})});
}

// The rule's own instruction wins over everything trigger_task would choose. A blank one counts as
// absent, so the result always has an instruction.
std::string compose_trigger_capture(const std::optional<std::string>& rule_instruction, const json& prompts,
                                    const std::optional<std::string>& category, std::string_view mode) {
  std::string half = rule_instruction ? trim(*rule_instruction) : std::string();
  if (half.empty()) half = trigger_task(prompts, category);
  // The doubt rule comes after the output format because it refers to the "capture" field defined
  // there.
  return cat({TRIGGER_GROUNDING, " ", half, TRIGGER_OUTPUT_FORMAT, trigger_doubt_rule(mode)});
}

std::string compose_tool_args(const std::optional<std::string>& custom, const std::string& name,
                              const std::string& description, const std::string& schema) {
  // The three values go in together in a single fill. Filling them one after another would let a
  // description containing "{schema}" be expanded by the later step.
  return cat({fill(TOOL_ARGS_CONTEXT, {{"name", name}, {"description", description}, {"schema", schema}}),
              task_half(TOOL_ARGS_TASK, custom), TOOL_ARGS_RULES});
}

// The listing is inserted as given, so its tool names must be spelled the way the reply will be
// matched, since the model is told to copy them exactly.
std::string compose_tool_classify(const std::optional<std::string>& custom, const std::string& listing) {
  return task_half(TOOL_CLASSIFY_TASK, custom) + fill(TOOL_CLASSIFY_OUTPUT, {{"listing", listing}});
}

}  // namespace brelvo

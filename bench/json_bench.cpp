// Parse-and-read and build-and-encode of typical game messages, each beside
// RapidJSON doing the same work on the same text in the same run; prints the
// time ratio of ours to RapidJSON's per message at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crateclashers/json/json_encoder.hpp"
#include "crateclashers/json/json_parser.hpp"
#include "crateclashers/util/owned.hpp"

#ifdef CRATECLASHERS_HAVE_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif

namespace {

using namespace crateclashers;

// A reply, a request and the nested sample; every text is valid JSON in the
// dialect's own shape (", " between members) so that both sides read it. The
// nested one writes its line feed as the escape \n, since RapidJSON rejects
// a raw control character inside a string; to our parser it is two bytes.
const char kReply[] = "{\"code\": 200, \"etat\": \"ok\"}";
const char kRequest[] =
    "{\"action\": \"move\", \"player\": 3, \"x\": 12.50, \"y\": -4.25, \"running\": true, "
    "\"crate\": \"wood\"}";
const char kNested[] =
    "{\"vie\": 42, \"obj\": {\"name\": \"walrus\", \"nb\": 25.69, \"int\": 846, \"aze\": \"rty\", "
    "\"bool\": false, \"test\": \"aze\\nrty\"}}";

// Takes ownership of the text that get_value returns, so fetching and releasing a string both fall
// inside the timed loop. DoNotOptimize makes the pointer count as used; without it the compiler
// could drop work whose result nobody reads.
void read_string(JsonParser *p, const char *name) {
    const HeapText value(get_value(p, name));
    benchmark::DoNotOptimize(value.get());
}

void ours_read_reply(JsonParser *p) {
    benchmark::DoNotOptimize(get_integer(p, "code"));
    read_string(p, "etat");
}

void ours_read_request(JsonParser *p) {
    read_string(p, "action");
    benchmark::DoNotOptimize(get_integer(p, "player"));
    benchmark::DoNotOptimize(get_number(p, "x"));
    benchmark::DoNotOptimize(get_number(p, "y"));
    benchmark::DoNotOptimize(get_boolean(p, "running"));
    read_string(p, "crate");
}

void ours_read_nested(JsonParser *p) {
    benchmark::DoNotOptimize(get_integer(p, "vie"));
    // get_object hands back a separate parser for the nested object, in a block of its own that
    // owned frees on scope exit.
    const std::unique_ptr<JsonParser, FreeDeleter> owned(get_object(p, "obj"));
    JsonParser *obj = owned.get();
    // Aborting stops the program, so no time is reported for a message that was only partly read.
    if (obj == nullptr)
        abort();
    read_string(obj, "name");
    benchmark::DoNotOptimize(get_number(obj, "nb"));
    benchmark::DoNotOptimize(get_integer(obj, "int"));
    read_string(obj, "aze");
    benchmark::DoNotOptimize(get_boolean(obj, "bool"));
    read_string(obj, "test");
    // Cleans what the nested parser holds while its block still exists; owned frees the block
    // itself only afterwards, when the function returns.
    clean_json_parser(obj);
}

void ours_build_reply(JsonEncoder *e) {
    add_integer(e, "code", 200);
    add_string(e, "etat", "ok");
}

void ours_build_request(JsonEncoder *e) {
    add_string(e, "action", "move");
    add_integer(e, "player", 3);
    add_number(e, "x", 12.5, 2);
    add_number(e, "y", -4.25, 2);
    add_boolean(e, "running", 1);
    add_string(e, "crate", "wood");
}

// The nested object is filled in its own encoder first and then added to e under "obj", after
// "vie", which gives the member order of kNested.
void ours_build_nested(JsonEncoder *e) {
    JsonEncoder inner;
    ini_encoder(&inner);
    add_string(&inner, "name", "walrus");
    add_number(&inner, "nb", 25.698, 2);
    add_integer(&inner, "int", 846);
    add_string(&inner, "aze", "rty");
    add_boolean(&inner, "bool", 0);
    // The doubled backslash puts a backslash and an n into the value, the same two bytes that
    // kNested carries, not a line feed.
    add_string(&inner, "test", "aze\\nrty");
    add_integer(e, "vie", 42);
    add_object(e, "obj", inner);
    // inner is cleaned before the caller encodes e, so this relies on add_object having taken all
    // it needs from inner by the time it returns.
    clean_json_encoder(&inner);
}

// Times one whole message life per iteration: parse, read each member through the given reader,
// clean up. The parser is new each time, so no iteration profits from an earlier one's storage,
// and rj_parse_read likewise makes a new Document per iteration.
void ours_parse_read(benchmark::State &state, const char *text, void (*read)(JsonParser *)) {
    for (auto _ : state) {
        JsonParser p;
        if (json_parse(&p, text) != 0)
            abort();
        // The reader has to run before the cleanup, since it looks its members up in p.
        read(&p);
        clean_json_parser(&p);
    }
}

// Setup, building, encoding and cleanup are all timed. The builder adds members only; ini_encoder
// must come first because e is declared without an initializer.
void ours_build_encode(benchmark::State &state, void (*build)(JsonEncoder *)) {
    for (auto _ : state) {
        JsonEncoder e;
        ini_encoder(&e);
        build(&e);
        // Owns the encoded text until the end of the iteration, so it is still held while e is
        // cleaned.
        const HeapText text(json_encode(&e));
        benchmark::DoNotOptimize(text.get());
        clean_json_encoder(&e);
    }
}

#ifdef CRATECLASHERS_HAVE_RAPIDJSON
using rapidjson::Value;
using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// GetString returns a pointer into the document and copies nothing, so the string is valid only as
// long as the Document. The lookup by operator[] expects the member to exist, so the names here
// must match the message text.
void rj_string(const Value &v, const char *name) {
    const Value &s = v[name];
    benchmark::DoNotOptimize(s.GetString());
    benchmark::DoNotOptimize(s.GetStringLength());
}

void rj_read_reply(const Value &d) {
    benchmark::DoNotOptimize(d["code"].GetInt());
    rj_string(d, "etat");
}

void rj_read_request(const Value &d) {
    rj_string(d, "action");
    benchmark::DoNotOptimize(d["player"].GetInt());
    benchmark::DoNotOptimize(d["x"].GetDouble());
    benchmark::DoNotOptimize(d["y"].GetDouble());
    benchmark::DoNotOptimize(d["running"].GetBool());
    rj_string(d, "crate");
}

void rj_read_nested(const Value &d) {
    benchmark::DoNotOptimize(d["vie"].GetInt());
    // A reference into the parent document: nothing is allocated and nothing needs cleaning,
    // unlike the separate parser in ours_read_nested.
    const Value &obj = d["obj"];
    rj_string(obj, "name");
    benchmark::DoNotOptimize(obj["nb"].GetDouble());
    benchmark::DoNotOptimize(obj["int"].GetInt());
    rj_string(obj, "aze");
    benchmark::DoNotOptimize(obj["bool"].GetBool());
    rj_string(obj, "test");
}

void rj_build_reply(Writer &w) {
    w.Key("code");
    w.Int(200);
    w.Key("etat");
    w.String("ok");
}

void rj_build_request(Writer &w) {
    w.Key("action");
    w.String("move");
    w.Key("player");
    w.Int(3);
    w.Key("x");
    w.Double(12.5);
    w.Key("y");
    w.Double(-4.25);
    w.Key("running");
    w.Bool(true);
    w.Key("crate");
    w.String("wood");
}

// Writes members only; the outer braces come from rj_build_encode. The inner object needs its own
// StartObject and EndObject pair, as the Writer streams its output straight into the buffer.
void rj_build_nested(Writer &w) {
    w.Key("vie");
    w.Int(42);
    w.Key("obj");
    w.StartObject();
    w.Key("name");
    w.String("walrus");
    w.Key("nb");
    w.Double(25.69);
    w.Key("int");
    w.Int(846);
    w.Key("aze");
    w.String("rty");
    w.Key("bool");
    w.Bool(false);
    w.Key("test");
    // This is a real line feed, which the Writer escapes to \n itself, so the output has the same
    // two characters as kNested.
    w.String("aze\nrty");
    w.EndObject();
}

void rj_parse_read(benchmark::State &state, const char *text, void (*read)(const Value &)) {
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse(text);
        // The object test comes before the reader because looking up a member by name is valid
        // only on an object.
        if (d.HasParseError() || !d.IsObject())
            abort();
        read(d);
    }
}

void rj_build_encode(benchmark::State &state, void (*build)(Writer &)) {
    for (auto _ : state) {
        // The Writer keeps a reference to the buffer, so the buffer is declared first and
        // destroyed last.
        rapidjson::StringBuffer buffer;
        Writer w(buffer);
        // Limits decimals to two without padding: 12.5 is written as 12.5 and 25.69 stays as it
        // is. It must be set before the builder writes a number.
        w.SetMaxDecimalPlaces(2);
        w.StartObject();
        build(w);
        w.EndObject();
        benchmark::DoNotOptimize(buffer.GetString());
    }
}
#endif

// Keeps the console output and remembers each benchmark's time per
// iteration: the median when the run has repetitions, else the single run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            // The function name is the one given at registration, without suffixes for options
            // such as repetitions, so it matches the keys that print_ratios builds.
            const std::string &name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians_[name] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                times_[name] = run.GetAdjustedRealTime();
        }
        // Without this call the override would replace the console table instead of adding to it.
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratios(const std::vector<std::string> &names) const {
        printf("\nours / RapidJSON, time per message (below 1 means ours is faster)\n");
        for (const std::string &name : names) {
            const double ours = time_of(name + "/ours");
            const double theirs = time_of(name + "/rapidjson");
            // time_of gives 0 for a benchmark that did not run, for example one excluded by a
            // filter flag; such a pair is skipped, which also avoids dividing by zero. With 150 ns
            // against 300 ns the line shows 0.50.
            if (ours > 0 && theirs > 0)
                printf("  %-24s %6.2f  (%.1f ns vs %.1f ns)\n", name.c_str(), ours / theirs, ours,
                       theirs);
        }
    }

  private:
    double time_of(const std::string &name) const {
        const auto median = medians_.find(name);
        if (median != medians_.end())
            return median->second;
        const auto single = times_.find(name);
        return single != times_.end() ? single->second : 0;
    }
    // Kept apart from the medians so that a single repetition cannot replace a median, whatever
    // order the runs are reported in.
    std::map<std::string, double> times_;
    std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char **argv) {
    // One row per message. The initializers are positional, so a new field must be added at the
    // same place in each row, and in both variants of the table if it lies outside the #ifdef.
    struct Message {
        const char *name;
        const char *text;
        void (*read)(JsonParser *);
        void (*build)(JsonEncoder *);
#ifdef CRATECLASHERS_HAVE_RAPIDJSON
        void (*rj_read)(const Value &);
        void (*rj_build)(Writer &);
#endif
    } messages[] = {
#ifdef CRATECLASHERS_HAVE_RAPIDJSON
        {"reply", kReply, ours_read_reply, ours_build_reply, rj_read_reply, rj_build_reply},
        {"request", kRequest, ours_read_request, ours_build_request, rj_read_request,
         rj_build_request},
        {"nested", kNested, ours_read_nested, ours_build_nested, rj_read_nested, rj_build_nested},
#else
        {"reply", kReply, ours_read_reply, ours_build_reply},
        {"request", kRequest, ours_read_request, ours_build_request},
        {"nested", kNested, ours_read_nested, ours_build_nested},
#endif
    };

    // Base names without the /ours or /rapidjson ending, in registration order, which is also the
    // order of the printed ratios.
    std::vector<std::string> names;
    for (const Message &m : messages) {
        const std::string parse = std::string("parse_read/") + m.name;
        const std::string build = std::string("build_encode/") + m.name;
        names.push_back(parse);
        names.push_back(build);
        benchmark::RegisterBenchmark((parse + "/ours").c_str(), ours_parse_read, m.text, m.read);
#ifdef CRATECLASHERS_HAVE_RAPIDJSON
        benchmark::RegisterBenchmark((parse + "/rapidjson").c_str(), rj_parse_read, m.text,
                                     m.rj_read);
#endif
        benchmark::RegisterBenchmark((build + "/ours").c_str(), ours_build_encode, m.build);
#ifdef CRATECLASHERS_HAVE_RAPIDJSON
        benchmark::RegisterBenchmark((build + "/rapidjson").c_str(), rj_build_encode, m.rj_build);
#endif
    }

    // Removes the flags it recognizes from argv, so whatever remains for the next check is a
    // mistake and ends the program with status 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
#ifdef CRATECLASHERS_HAVE_RAPIDJSON
    // Has to follow the run, because the reporter's maps are filled only while the benchmarks
    // report.
    reporter.print_ratios(names);
#else
    printf("\nRapidJSON not found (package rapidjson-dev): no ratios\n");
#endif
    benchmark::Shutdown();
    return 0;
}

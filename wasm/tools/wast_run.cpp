// wast-run FILE.json…: executes conformance scripts converted by wast2json (the .wasm files beside each
// JSON file), with the standard "spectest" host module. Prints "N passed, N failed, N skipped".
#include "wasm/engine.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

namespace {

using nlohmann::json;
using namespace wasm;

struct Counts {
    std::size_t passed = 0, failed = 0, skipped = 0;
};

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ValType parse_type(const std::string& t) {
    if (t == "i32") return ValType::i32;
    if (t == "i64") return ValType::i64;
    if (t == "f32") return ValType::f32;
    if (t == "f64") return ValType::f64;
    if (t == "funcref") return ValType::funcref;
    if (t == "externref") return ValType::externref;
    return ValType::v128;
}

// A v128 is written as its lanes ("lane_type" i8…i64, f32, f64), each an unsigned decimal of the lane's bits.
unsigned lane_bits(const json& v) {
    const std::string lt = v["lane_type"];
    if (lt == "i8") return 8;
    if (lt == "i16") return 16;
    if (lt == "i32" || lt == "f32") return 32;
    return 64;
}

std::array<std::uint8_t, 16> v128_bytes(const json& v, const std::vector<std::string>& lanes) {
    const unsigned bits = lane_bits(v), size = bits / 8;
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < lanes.size() && (i + 1) * size <= 16; ++i) {
        const std::uint64_t x = std::stoull(lanes[i]);
        for (unsigned b = 0; b < size; ++b) out[i * size + b] = static_cast<std::uint8_t>(x >> (8 * b));
    }
    return out;
}

// Externref N of a script is carried as N + 1, so that ref.extern 0 is not null.
Value parse_value(const json& v) {
    const ValType t = parse_type(v["type"]);
    if (t == ValType::v128) return Value::v128(v128_bytes(v, v["value"].get<std::vector<std::string>>()));
    const std::string s = v.value("value", "null");
    if (t == ValType::funcref || t == ValType::externref) {
        if (s == "null") return Value::null(t);
        return Value{t, std::stoull(s) + 1};
    }
    return Value{t, std::stoull(s)};
}

bool float_matches(const std::string& s, unsigned bits, std::uint64_t got) {
    if (s == "nan:canonical") {
        if (bits == 32) return (got & 0x7FFFFFFFu) == 0x7FC00000u;
        return (got & 0x7FFFFFFFFFFFFFFFull) == 0x7FF8000000000000ull;
    }
    if (s == "nan:arithmetic") {
        if (bits == 32) return (got & 0x7FC00000u) == 0x7FC00000u;
        return (got & 0x7FF8000000000000ull) == 0x7FF8000000000000ull;
    }
    return got == std::stoull(s);
}

// Lane by lane, so a float lane may expect a NaN class.
bool v128_matches(const json& expected, const Value& got) {
    const unsigned bits = lane_bits(expected), size = bits / 8;
    const auto bytes = got.as_v128();
    const auto lanes = expected["value"].get<std::vector<std::string>>();
    if (lanes.size() != 16 / size) return false;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        std::uint64_t x = 0;
        for (unsigned b = 0; b < size; ++b) x |= std::uint64_t{bytes[i * size + b]} << (8 * b);
        if (!float_matches(lanes[i], bits, x)) return false;
    }
    return true;
}

std::string describe_value(const Value& v) {
    if (v.type != ValType::v128) return std::to_string(v.bits);
    char buf[48];
    std::snprintf(buf, sizeof buf, "v128 0x%016llx%016llx", static_cast<unsigned long long>(v.hi),
                  static_cast<unsigned long long>(v.bits));
    return buf;
}

bool matches(const json& expected, const Value& got) {
    const ValType t = parse_type(expected["type"]);
    if (t != got.type) return false;
    if (t == ValType::v128) return v128_matches(expected, got);
    if (!expected.contains("value")) return got.bits != 0;  // any non-null reference
    const std::string s = expected["value"];
    if (s == "nan:canonical") {
        if (t == ValType::f32) return (got.bits & 0x7FFFFFFFu) == 0x7FC00000u;
        return (got.bits & 0x7FFFFFFFFFFFFFFFull) == 0x7FF8000000000000ull;
    }
    if (s == "nan:arithmetic") {
        if (t == ValType::f32) return (got.bits & 0x7FC00000u) == 0x7FC00000u;
        return (got.bits & 0x7FF8000000000000ull) == 0x7FF8000000000000ull;
    }
    if (t == ValType::funcref || t == ValType::externref) {
        if (s == "null") return got.bits == 0;
        return got.bits == std::stoull(s) + 1;
    }
    return got.bits == std::stoull(s);
}

class Script {
public:
    Script(std::string dir, Counts& counts) : m_dir{std::move(dir)}, m_counts{counts} {
        m_engine = *Engine::create(EngineConfig{});
        m_store = std::make_unique<Store>(m_engine);
        m_linker = std::make_unique<Linker>(m_engine);
        define_spectest();
    }

    void run(const json& commands, const std::string& file) {
        for (const auto& c : commands) {
            const std::string type = c["type"];
            const int line = c.value("line", 0);
            std::string why;
            const int r = command(type, c, why);
            if (r > 0) ++m_counts.passed;
            else if (r == 0) ++m_counts.skipped;
            else {
                ++m_counts.failed;
                std::cout << file << ":" << line << ": " << type << " failed: " << why << "\n";
            }
        }
    }

private:
    void define_spectest() {
        auto print = [](Caller&, std::span<const Value>, std::span<Value>) -> Result<void> { return {}; };
        const std::pair<const char*, std::vector<ValType>> prints[] = {
            {"print", {}}, {"print_i32", {ValType::i32}}, {"print_i64", {ValType::i64}},
            {"print_f32", {ValType::f32}}, {"print_f64", {ValType::f64}},
            {"print_i32_f32", {ValType::i32, ValType::f32}}, {"print_f64_f64", {ValType::f64, ValType::f64}},
        };
        for (const auto& [name, params] : prints) (void)m_linker->define_func("spectest", name, FuncType{params, {}}, print);
        (void)m_linker->define("spectest", "global_i32", m_store->create_global(Value::i32(666), false));
        (void)m_linker->define("spectest", "global_i64", m_store->create_global(Value::i64(666), false));
        (void)m_linker->define("spectest", "global_f32", m_store->create_global(Value::f32(666.6f), false));
        (void)m_linker->define("spectest", "global_f64", m_store->create_global(Value::f64(666.6), false));
        (void)m_linker->define("spectest", "table", *m_store->create_table(ValType::funcref, 10, 20));
        auto mem = m_store->create_memory(1, 2);
        (void)m_linker->define("spectest", "memory", Extern{ExternKind::memory, mem->inst()});
    }

    Result<std::shared_ptr<const Module>> compile(const json& c) {
        return Module::compile(m_engine, read_file(m_dir + "/" + c["filename"].get<std::string>()));
    }

    std::optional<Instance> instance_for(const json& action) {
        if (action.contains("module")) {
            auto it = m_named.find(action["module"]);
            if (it == m_named.end()) return std::nullopt;
            return it->second;
        }
        return m_current;
    }

    Result<std::vector<Value>> act(const json& a) {
        auto inst = instance_for(a);
        if (!inst) return std::unexpected(Error::make(ErrorKind::usage, "no such module"));
        const std::string field = a["field"];
        if (a["type"] == "get") {
            auto e = inst->get_export(field);
            if (!e || e->kind != ExternKind::global) return std::unexpected(Error::make(ErrorKind::usage, "no global " + field));
            return std::vector<Value>{m_store->global_value(*e)};
        }
        auto f = inst->func(field);
        if (!f) return std::unexpected(std::move(f).error());
        std::vector<Value> args;
        for (const auto& v : a["args"]) args.push_back(parse_value(v));
        std::vector<Value> results(f->type().results.size());
        auto r = f->call(*m_store, args, results);
        if (!r) return std::unexpected(std::move(r).error());
        return results;
    }

    static std::string describe(const Error& e) {
        static const char* kinds[] = {"malformed", "invalid", "unlinkable", "uninstantiable", "trap", "host", "pool", "usage"};
        return std::string(kinds[static_cast<int>(e.kind)]) + ": " + e.message;
    }

    static bool same_text(std::string_view expected, std::string_view got) {
        return expected.starts_with(got) || got.starts_with(expected);
    }

    // 1 passed, 0 skipped, -1 failed.
    int command(const std::string& type, const json& c, std::string& why) {
        if (c.value("module_type", "binary") == "text") return 0;
        if (type == "module") {
            auto mod = compile(c);
            if (!mod) { why = describe(mod.error()); m_current.reset(); return -1; }
            auto inst = m_linker->instantiate(*m_store, *mod);
            if (!inst) { why = describe(inst.error()); m_current.reset(); return -1; }
            m_current = *inst;
            if (c.contains("name")) m_named[c["name"]] = *inst;
            return 1;
        }
        if (type == "register") {
            auto inst = instance_for(c);
            if (!inst) { why = "no module to register"; return -1; }
            auto r = m_linker->define_instance(c["as"], *inst);
            if (!r) { why = describe(r.error()); return -1; }
            return 1;
        }
        if (type == "action") {
            auto r = act(c["action"]);
            if (!r) { why = describe(r.error()); return -1; }
            return 1;
        }
        if (type == "assert_return") {
            auto r = act(c["action"]);
            if (!r) { why = describe(r.error()); return -1; }
            const auto& exp = c["expected"];
            if (exp.size() != r->size()) { why = "result count"; return -1; }
            for (std::size_t i = 0; i < exp.size(); ++i)
                if (!matches(exp[i], (*r)[i])) {
                    why = "result " + std::to_string(i) + " is " + describe_value((*r)[i]) + ", expected " + exp[i].dump();
                    return -1;
                }
            return 1;
        }
        if (type == "assert_trap" || type == "assert_exhaustion") {
            auto r = act(c["action"]);
            if (r) { why = "no trap"; return -1; }
            if (r.error().kind != ErrorKind::trap || !same_text(c["text"].get<std::string>(), r.error().message)) {
                why = describe(r.error()) + ", expected " + c["text"].get<std::string>();
                return -1;
            }
            return 1;
        }
        if (type == "assert_invalid" || type == "assert_malformed") {
            auto mod = compile(c);
            if (mod) { why = "module accepted; expected: " + c["text"].get<std::string>(); return -1; }
            const ErrorKind want = type == "assert_invalid" ? ErrorKind::invalid : ErrorKind::malformed;
            if (mod.error().kind != want) {
                why = describe(mod.error()) + "; expected: " + c["text"].get<std::string>();
                return -1;
            }
            return 1;
        }
        if (type == "assert_unlinkable" || type == "assert_uninstantiable") {
            auto mod = compile(c);
            if (!mod) { why = describe(mod.error()); return -1; }
            auto inst = m_linker->instantiate(*m_store, *mod);
            if (inst) { why = "module instantiated"; return -1; }
            const auto k = inst.error().kind;
            const bool ok = type == "assert_unlinkable" ? k == ErrorKind::unlinkable
                                                         : (k == ErrorKind::uninstantiable || k == ErrorKind::trap);
            if (!ok) { why = describe(inst.error()) + "; expected: " + c["text"].get<std::string>(); return -1; }
            return 1;
        }
        why = "unknown command";
        return -1;
    }

    std::string m_dir;
    Counts& m_counts;
    std::shared_ptr<Engine> m_engine;
    std::unique_ptr<Store> m_store;
    std::unique_ptr<Linker> m_linker;
    std::optional<Instance> m_current;
    std::map<std::string, Instance> m_named;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: wast-run FILE.json...\n");
        return 2;
    }
    Counts counts;
    for (int i = 1; i < argc; ++i) {
        const std::string path = argv[i];
        std::ifstream in(path);
        if (!in) {
            std::cout << path << ": cannot open\n";
            ++counts.failed;
            continue;
        }
        json doc;
        try {
            doc = json::parse(in);
        } catch (const std::exception& e) {
            std::cout << path << ": " << e.what() << "\n";
            ++counts.failed;
            continue;
        }
        const auto slash = path.find_last_of('/');
        Script script(slash == std::string::npos ? "." : path.substr(0, slash), counts);
        script.run(doc["commands"], path);
    }
    std::cout << counts.passed << " passed, " << counts.failed << " failed, " << counts.skipped << " skipped\n";
    return counts.failed == 0 ? 0 : 1;
}

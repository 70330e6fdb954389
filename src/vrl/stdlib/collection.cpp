// Objects and arrays.

#include "vrl/stdlib/common.hpp"

#include <unordered_set>

namespace qf::vrl {

using namespace lib;

namespace {

// Merges, lists, extends, flattens, compacts, searches and deduplicates objects and arrays, and
// deletes paths from the event or a variable. Functions that extend a container move the first
// argument into out and change it there, while the others build a new value from what they read.
// Containers track the weight of their contents, so a child changed through a pointer has its old
// weight taken first and reported with note_change. merge_into does this on each level of a deep
// merge, and the compact helper serves both f_compact and f_del.
void merge_into(ObjectData& to, const ObjectData& from, bool deep) {
  for (const auto& [k, v] : from) {
    Value* old = to.find_mut(k.view());
    if (deep && old != nullptr && old->is_object() && v.is_object()) {
      // The weight has to be read before the recursive call, since that call changes the child in
      // place and the old figure would be lost.
      const std::uint64_t before = old->weight();
      merge_into(old->mut_object(), v.as_object(), true);
      to.note_change(before, *old);
    } else {
      // Reached when deep is off, the key is new, or either side is not an object; the value from
      // `from` then goes in whole, without looking inside it.
      to.insert(k, v);
    }
  }
}

bool f_merge(Ctx& ctx, Args& a, Value& out) {
  // The argument is moved out, so a[0] must not be read after this line.
  out = std::move(a.mut(0));
  merge_into(out.mut_object(), a[1].as_object(), opt_bool(a, 2, false));
  // Merging can add both size and depth, so the limits are checked on the finished result.
  if (!out.bounded()) return ctx.fail("value too large or too deeply nested");
  return true;
}

bool f_keys(Ctx&, Args& a, Value& out) {
  std::vector<Value> items;
  items.reserve(a[0].as_object().size());
  for (const auto& kv : a[0].as_object()) items.emplace_back(kv.first);
  out = Value::array(std::move(items));
  return true;
}

bool f_values(Ctx&, Args& a, Value& out) {
  std::vector<Value> items;
  items.reserve(a[0].as_object().size());
  for (const auto& kv : a[0].as_object()) items.push_back(kv.second);
  out = Value::array(std::move(items));
  return true;
}

bool f_push(Ctx& ctx, Args& a, Value& out) {
  out = std::move(a.mut(0));
  // The array adds one level around the item, hence the + 1. The check comes before the push, so a
  // value that is too deep is never built.
  if (a[1].depth() + 1 > kMaxValueDepth) return ctx.fail("value nests too deeply");
  out.mut_array().push(std::move(a.mut(1)));
  return true;
}

bool f_append(Ctx&, Args& a, Value& out) {
  out = std::move(a.mut(0));
  auto& arr = out.mut_array();
  // These elements already sat one level down in an array, so moving them into another adds no
  // depth.
  for (const auto& e : a[1].as_array()) arr.push(e);
  return true;
}

// Joins the keys on the way down: {"a":{"b":1,"c":{}}} with "." gives {"a.b":1,"a.c":{}}. An empty
// object is kept as a value, since its key would otherwise vanish; arrays are kept whole.
void flatten_object(ObjectData& out, const std::string& prefix, const ObjectData& o, std::string_view sep) {
  for (const auto& [k, v] : o) {
    std::string key = prefix.empty() ? std::string(k.view()) : prefix + std::string(sep) + std::string(k.view());
    if (v.is_object() && !v.as_object().empty()) {
      flatten_object(out, key, v.as_object(), sep);
    } else {
      // This is insert and not append_unique because different paths can give the same key, as in
      // {"a.b":1,"a":{"b":2}}.
      out.insert(SharedText(key), v);
    }
  }
}

// Opens nested arrays at any depth but leaves objects alone: [1,[2,[3]],{}] becomes [1,2,3,{}].
// Empty inner arrays disappear.
void flatten_array(ArrayData& out, const ArrayData& a) {
  for (const auto& e : a) {
    if (e.is_array()) {
      flatten_array(out, e.as_array());
    } else {
      out.push(e);
    }
  }
}

bool f_flatten(Ctx&, Args& a, Value& out) {
  if (a[0].is_array()) {
    out = Value::array();
    flatten_array(out.mut_array(), a[0].as_array());
  } else {
    out = Value::object();
    flatten_object(out.mut_object(), "", a[0].as_object(), opt_str(a, 1, "."));
  }
  return true;
}

// Filled by position in f_compact and f_del, so the order of the fields must stay in step with
// both. It is also the order of the optional arguments 1 to 6.
struct CompactOpts {
  bool recursive, null, string, object, array, nullish;
};

bool drop(const Value& v, const CompactOpts& o) {
  if (v.is_null()) return o.null;
  if (v.is_bytes()) {
    if (o.string && v.as_view().empty()) return true;
    // Nullish covers "-" and texts of blanks only. The search also finds nothing in an empty text,
    // so nullish drops that even when the string option is off.
    if (o.nullish && (v.as_view() == "-" || v.as_view().find_first_not_of(" \t\r\n") == std::string_view::npos)) return true;
    return false;
  }
  if (v.is_object()) return o.object && v.as_object().empty();
  if (v.is_array()) return o.array && v.as_array().empty();
  return false;
}

// Takes an array or object; anything that is not an array is read as an object. Children are
// compacted before the drop test, so a container that only becomes empty here goes too:
// {"a":{"b":null}} ends as {}. The outermost value is returned even when empty.
Value compact(const Value& v, const CompactOpts& o) {
  if (v.is_array()) {
    Value r = Value::array();
    for (const auto& e : v.as_array()) {
      Value x = (o.recursive && (e.is_array() || e.is_object())) ? compact(e, o) : e;
      if (!drop(x, o)) r.mut_array().push(std::move(x));
    }
    return r;
  }
  Value r = Value::object();
  for (const auto& [k, e] : v.as_object()) {
    Value x = (o.recursive && (e.is_array() || e.is_object())) ? compact(e, o) : e;
    // The keys come from one object and are already distinct, so no lookup is needed.
    if (!drop(x, o)) r.mut_object().append_unique(k, std::move(x));
  }
  return r;
}

bool f_compact(Ctx&, Args& a, Value& out) {
  const CompactOpts o{opt_bool(a, 1, true), opt_bool(a, 2, true), opt_bool(a, 3, true),
                      opt_bool(a, 4, true), opt_bool(a, 5, true), opt_bool(a, 6, false)};
  out = compact(a[0], o);
  return true;
}

bool f_includes(Ctx&, Args& a, Value& out) {
  bool found = false;
  for (const auto& e : a[0].as_array()) {
    if (e == a[1]) {
      found = true;
      break;
    }
  }
  out = Value(found);
  return true;
}

bool f_unique(Ctx&, Args& a, Value& out) {
  Value r = Value::array();
  auto& items = r.mut_array();
  // Keyed by the debug text, so long arrays are not compared pairwise.
  std::unordered_set<std::string> seen;
  // The first of equal items is kept, in the original order. Debug text quotes strings, so the
  // text "1" and the integer 1 stay apart.
  for (const auto& e : a[0].as_array()) {
    if (seen.insert(debug(e)).second) items.push(e);
  }
  out = std::move(r);
  return true;
}

bool f_del(Ctx& ctx, Args& a, Value& out) {
  // The path is taken from the syntax node of the call, not from an evaluated argument, because
  // the function must change the place the value lives in: a local variable, the metadata or the
  // event.
  const Node& p = *a.call->kids[0];
  Value& root = p.kind == NodeKind::variable ? ctx.locals[p.slot] : (p.metadata ? *ctx.metadata : *ctx.target);
  Value removed;
  // A path that is not there gives null and counts as success, and the root is then not compacted.
  if (!remove_path(root, p.segments, removed)) {
    out = Value();
    return true;
  }
  out = std::move(removed);
  // Compacts the whole root, not just the parent of the removed value. Other kinds of root are
  // skipped because compact reads only arrays and objects.
  if (opt_bool(a, 1, false) && (root.is_object() || root.is_array())) {
    root = compact(root, CompactOpts{true, true, true, true, true, false});
  }
  return true;
}

}  // namespace

void add_collection_functions(std::vector<FunctionDef>& t) {
  t.push_back({"merge", {req("to", kObj), req("from", kObj), opt("deep", kBool)}, kObj, true, f_merge});
  t.push_back({"keys", {req("value", kObj)}, kArr, false, f_keys});
  t.push_back({"values", {req("value", kObj)}, kArr, false, f_values});
  t.push_back({"push", {req("value", kArr), req("item", kAny)}, kArr, true, f_push});
  t.push_back({"append", {req("value", kArr), req("items", kArr)}, kArr, true, f_append});
  t.push_back({"flatten", {req("value", kArr | kObj), opt("separator", kStr)}, kArr | kObj, false, f_flatten});
  t.push_back({"compact",
               {req("value", kArr | kObj), opt("recursive", kBool), opt("null", kBool), opt("string", kBool),
                opt("object", kBool), opt("array", kBool), opt("nullish", kBool)},
               kArr | kObj, false, f_compact});
  t.push_back({"includes", {req("value", kArr), req("item", kAny)}, kBool, false, f_includes});
  t.push_back({"unique", {req("value", kArr)}, kArr, false, f_unique});
  t.push_back({"del", {path("path"), opt("compact", kBool)}, kAny, false, f_del});
}

}  // namespace qf::vrl

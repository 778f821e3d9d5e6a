// Strict request decoding and bounded reply encoding against nlohmann's plain parse and dump of
// the same bytes, and the peak memory that decoding a request frame takes.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "managed_v3/json/writer.h"
#include "managed_v3/policy/json_nesting.h"
#include "managed_v3/protocol/limits.h"
#include "managed_v3/protocol/reply_json.h"
#include "managed_v3/protocol/request_json.h"
#include "managed_v3/protocol/spec_json.h"

// Every allocation of the process is counted, so that a benchmark can read the most memory that
// was held at once while it ran.
namespace heap {
// Bytes currently held through the replaced operator new, counted by requested size without the
// header; new adds to it and delete subtracts.
std::size_t live = 0;
// Highest value live has reached since it was last reset; BM_DecodePeakMemory sets it back to live
// before each measured step.
std::size_t peak = 0;
// Every block carries a prefix this long holding its requested size, so delete can subtract it;
// this alignment keeps the returned pointer as aligned as malloc's.
constexpr std::size_t kHeader = alignof(std::max_align_t);
}  // namespace heap

// Mallocs size plus header, writes size into the header, and returns the byte after it: with a
// 16-byte header, new of 40 bytes mallocs 56 and returns block + 16.
void* operator new(std::size_t size) {
  void* block = std::malloc(size + heap::kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  heap::live += size;
  if (heap::live > heap::peak) heap::peak = heap::live;
  return static_cast<char*>(block) + heap::kHeader;
}
// Array allocations take the same path, so they are counted and freed the same way.
void* operator new[](std::size_t size) {
  return operator new(size);
}
// Steps back over the header to read the stored size, so it must only see pointers returned by the
// operator new above; null is ignored.
void operator delete(void* pointer) noexcept {
  if (pointer == nullptr) return;
  void* block = static_cast<char*>(pointer) - heap::kHeader;
  heap::live -= *static_cast<std::size_t*>(block);
  std::free(block);
}
void operator delete[](void* pointer) noexcept {
  operator delete(pointer);
}
// The sized forms ignore the size argument and rely on the stored one.
void operator delete(void* pointer, std::size_t) noexcept {
  operator delete(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
  operator delete(pointer);
}

namespace {

using namespace managed_v3;

// Node count of both the apply request and the read_nodes reply.
constexpr std::size_t kNodes = 1024;

// Printable text with an escape now and then, as passwords and names look on the wire.
std::string filler(std::size_t length, std::size_t seed) {
  // Deterministic in i and seed, so every run builds the same bytes. About one position in 97
  // becomes a quote and one a two-byte UTF-8 letter, both costlier to write and decode. The rest
  // is printable ASCII from '!' to 'z', backslash included. The loop stops once the size is
  // reached, so a two-byte letter at the end can overshoot by one byte.
  std::string text;
  text.reserve(length);
  for (std::size_t i = 0; text.size() < length; ++i) {
    // The seed shifts the pattern per node, so secrets and names differ from node to node.
    const std::size_t x = (i * 2654435761u + seed * 40503u) % 97;
    if (x == 0) {
      text += "\"";
    } else if (x == 1) {
      text += "\xC3\xA9";
    } else {
      // An x of 91 would give '!' + 1, the quote, so it is moved to '#' and quotes stay limited to
      // x == 0.
      text += static_cast<char>('!' + (x % 90 == 1 ? 2 : x % 90));
    }
  }
  return text;
}

// i % 5 cycles through five node kinds; each gets a secret of secret_length seeded by i, and port
// 1000 + i stays below 2024 for 1024 nodes.
ManagedNode make_node(std::size_t i, std::size_t secret_length) {
  NodeEndpoint endpoint{"node-" + std::to_string(i), "server" + std::to_string(i) + ".example",
                        static_cast<std::uint16_t>(1000 + i)};
  switch (i % 5) {
    case 0:
      return ManagedNode{ManagedNode::Vless{endpoint, filler(secret_length, i),
                                            VlessFlow::XtlsRprxVision, Fingerprint::Chrome, "sni",
                                            Network::Tcp, Reality{"pk", "0a1b"}}};
    case 1:
      return ManagedNode{ManagedNode::Vmess{endpoint, filler(secret_length, i), 0,
                                            VmessCipher::Auto, true,
                                            VmessTransport{VmessTransport::Ws{"/ws"}}}};
    case 2:
      return ManagedNode{ManagedNode::Trojan{endpoint, filler(secret_length, i), "sni"}};
    case 3:
      return ManagedNode{
          ManagedNode::Ss{endpoint, SsCipher::Blake3Aes256Gcm, filler(secret_length, i)}};
    default:
      return ManagedNode{ManagedNode::Hysteria2{endpoint, filler(secret_length, i), "sni", false,
                                                std::vector<PortRange>{{20000, 30000}}, 100, 200}};
  }
}

// Each writer call returns false on failure and the && chain stops at the first one, so any
// failure gives an empty string.
std::string apply_request_text(std::size_t secret_length) {
  ManagedRuntimeSpec spec;
  spec.schema = 2;
  for (std::size_t i = 0; i < kNodes; ++i) spec.nodes.push_back(make_node(i, secret_length));
  spec.selected_node = "node-0";
  spec.smart_split = true;
  std::string text;
  json::StringSink sink{text};
  json::Writer w(sink);
  const bool ok = w.begin_map() && w.key("protocol") && w.write_u16(3) && w.key("request_id") &&
                  w.write_u64(1) && w.key("op") && w.begin_map() && w.key("action") &&
                  w.write_str("apply_managed") && w.key("expected") && w.begin_map() &&
                  w.key("service_instance") && w.write_str(std::string(64, 'a')) &&
                  w.key("generation") && w.write_u64(5) && w.key("intent_epoch") &&
                  w.write_u64(9) && w.end_map() && w.key("spec") &&
                  write_managed_runtime_spec(w, spec) && w.key("lease_ttl_ms") &&
                  w.write_u32(30000) && w.end_map() && w.end_map();
  return ok ? text : std::string();
}

// An apply_managed request of 1024 nodes just below 8 MiB.
const std::string& apply_request() {
  // Built once on first use; every benchmark and frame_of shares the same text.
  static const std::string text = [] {
    // With empty secrets the size is everything but the secrets, so the rest of the limit is split
    // among the nodes.
    const std::size_t overhead = apply_request_text(0).size();
    // The filler's escapes and two-byte letters make each secret a little longer than asked.
    std::size_t secret = (kOrdinaryRequestLimit - overhead) / kNodes;
    // With, say, 102,400 bytes left over 1024 nodes, each secret asks for 100 bytes; escapes push
    // the real size over, so the loop below trims 4 bytes per secret, about 4 KiB in all, until it
    // fits.
    std::string candidate = apply_request_text(secret);
    while (candidate.size() > kOrdinaryRequestLimit) candidate = apply_request_text(secret -= 4);
    // The first candidate at or below kOrdinaryRequestLimit, so the request ends within a few KiB
    // of it.
    return candidate;
  }();
  return text;
}

// Names begin with the index, so they stay distinct whatever the filler gives; a GLOBAL group
// lists every name and selects the first, as does the view.
ResponseEnvelope nodes_reply(std::size_t name_length) {
  NodesView view;
  GroupView global{"GLOBAL", {}, std::nullopt};
  for (std::size_t i = 0; i < kNodes; ++i) {
    std::string name = std::to_string(i) + "-" + filler(name_length, i);
    view.nodes.push_back(NodeView{name, std::string(wire_name(static_cast<NodeKind>(i % 5))),
                                  static_cast<std::uint32_t>(i), 1700000000 + i});
    global.members.push_back(std::move(name));
  }
  global.selected = global.members.front();
  view.selected_node = global.members.front();
  view.groups.push_back(std::move(global));
  return ResponseEnvelope{kProtocolVersion, 1, StateToken{std::string(64, 'a'), 5, 9},
                          Reply{std::move(view)}};
}

// A read_nodes reply of 1024 nodes just below 2 MiB.
const ResponseEnvelope& read_nodes_reply() {
  // Starts from 1000-byte names and shortens them by 8 until the bounded encoder accepts the
  // reply, then builds the reply once more at that length.
  static const ResponseEnvelope envelope = [] {
    std::size_t name = 1000;
    while (!encode_response_envelope(nodes_reply(name), kReadNodesReplyLimit).ok()) name -= 8;
    return nodes_reply(name);
  }();
  return envelope;
}

// The same reply as a nlohmann document, keys in the same order.
nlohmann::ordered_json read_nodes_document() {
  // Not checked, since read_nodes_reply only keeps a length whose encoding succeeded.
  const auto text = encode_response_envelope(read_nodes_reply(), kReadNodesReplyLimit);
  // ordered_json keeps keys in insertion order, so its dump writes the same key order as the
  // bounded encoder.
  return nlohmann::ordered_json::parse(text->begin(), text->end());
}

// A failed decode marks the run as an error rather than timing a fast failure path.
void BM_DecodeApplyManaged_Strict(benchmark::State& state) {
  const std::string& text = apply_request();
  for (auto _ : state) {
    auto envelope = decode_request_envelope(text);
    if (!envelope) state.SkipWithError("decode failed");
    // Keeps the decoded envelope from being optimised away.
    benchmark::DoNotOptimize(envelope);
  }
  // Throughput counts the whole request text once per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

// Adds the nesting pass the service runs first; the gap to the Strict benchmark is that pass's
// cost.
void BM_DecodeApplyManaged_NestingAndStrict(benchmark::State& state) {
  const std::string& text = apply_request();
  for (auto _ : state) {
    if (!policy::check_json_nesting(text).ok()) state.SkipWithError("nesting failed");
    auto envelope = decode_request_envelope(text);
    benchmark::DoNotOptimize(envelope);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

// A plain parse with no limits or schema, as a baseline for the strict decoder.
void BM_DecodeApplyManaged_NlohmannParse(benchmark::State& state) {
  const std::string& text = apply_request();
  for (auto _ : state) {
    auto document = nlohmann::json::parse(text.begin(), text.end());
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

void BM_EncodeReadNodes_Bounded(benchmark::State& state) {
  const ResponseEnvelope& envelope = read_nodes_reply();
  std::size_t size = 0;
  for (auto _ : state) {
    // A fresh writer each iteration, so its allocations are part of the timed work.
    policy::BoundedWriter writer(kReadNodesReplyLimit);
    policy::BoundedJson json(writer);
    if (!write_response_envelope(envelope, json).ok()) state.SkipWithError("encode failed");
    // Every iteration writes the same text, so the last size stands for all of them.
    size = writer.text().size();
    benchmark::DoNotOptimize(writer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["text_bytes"] = static_cast<double>(size);
}

void BM_EncodeReadNodes_BoundedAndNesting(benchmark::State& state) {
  const ResponseEnvelope& envelope = read_nodes_reply();
  std::size_t size = 0;
  for (auto _ : state) {
    // The full encode_response_envelope path, the same one read_nodes_document uses.
    auto text = encode_response_envelope(envelope, kReadNodesReplyLimit);
    if (!text.ok()) state.SkipWithError("encode failed");
    size = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["text_bytes"] = static_cast<double>(size);
}

void BM_EncodeReadNodes_NlohmannDump(benchmark::State& state) {
  // The document is built outside the loop; only dump is timed.
  const nlohmann::ordered_json document = read_nodes_document();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = document.dump();
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["text_bytes"] = static_cast<double>(size);
}

// Request frames of the largest size the service reads, shaped to cost a decoder the most.
enum class Shape { Zeros, EmptyArrays, EmptyKeys, OneString, Deep, ApplyManaged };

std::string frame_of(Shape shape) {
  const std::size_t size = kOrdinaryRequestLimit;
  std::string text;
  const auto fill = [&](std::string_view open, std::string_view item, std::string_view close) {
    // Appends items while opener, items and closer still fit, then swaps the last item's comma for
    // the closer. With size 10, "[0,0,0,0," stops at 9 bytes, the comma goes, and "[0,0,0,0]" is 9
    // bytes. It needs at least one item, or pop_back would drop the opener.
    text = open;
    while (text.size() + item.size() + close.size() <= size) text += item;
    text.pop_back();  // the last separator
    text += close;
  };
  switch (shape) {
    case Shape::Zeros:
      fill("[", "0,", "]");
      break;
    case Shape::EmptyArrays:
      fill("[", "[],", "]");
      break;
    case Shape::EmptyKeys:
      // One object whose every key is the same empty string.
      fill("{", "\"\":0,", "}");
      break;
    case Shape::OneString:
      // A single string literal exactly size bytes long.
      text = "\"" + std::string(size - 2, 'a') + "\"";
      break;
    case Shape::Deep:
      // size / 2 nested arrays, as deep as a frame of this size can go.
      text = std::string(size / 2, '[') + std::string(size / 2, ']');
      break;
    case Shape::ApplyManaged:
      text = apply_request();
      break;
  }
  return text;
}

// What the service does with a request frame before it knows who sent it: the nesting check,
// then the strict decode. peak_ratio is the most memory held at once, over the frame's size.
void BM_DecodePeakMemory(benchmark::State& state) {
  // state.range(0) runs from 0 to 5, in the order of Shape.
  const std::string text = frame_of(static_cast<Shape>(state.range(0)));
  std::size_t peak = 0;
  for (auto _ : state) {
    // The frame is built before this point, so only memory taken by the check and decode enters
    // the peak.
    const std::size_t before = heap::live;
    heap::peak = before;
    // Decoding runs only when the nesting check passes, so rejected frames measure the check
    // alone.
    if (policy::check_json_nesting(text).ok()) {
      auto envelope = decode_request_envelope(text);
      benchmark::DoNotOptimize(envelope);
    }
    // The highest rise over all iterations.
    peak = std::max(peak, heap::peak - before);
  }
  state.counters["frame_bytes"] = static_cast<double>(text.size());
  state.counters["peak_bytes"] = static_cast<double>(peak);
  // An 8 MiB frame whose step peaks at 16 MiB gives 2.0.
  state.counters["peak_ratio"] = static_cast<double>(peak) / static_cast<double>(text.size());
}

BENCHMARK(BM_DecodeApplyManaged_Strict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeApplyManaged_NestingAndStrict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeApplyManaged_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeReadNodes_Bounded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeReadNodes_BoundedAndNesting)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeReadNodes_NlohmannDump)->Unit(benchmark::kMillisecond);
// Six shapes, three fixed iterations each, since every iteration handles a full frame.
BENCHMARK(BM_DecodePeakMemory)
    ->ArgName("shape")
    ->DenseRange(0, 5)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

/*
 * Counts the guest instructions each function and call path ran and reports them as a table,
 * folded stacks, a flame graph or source lines. The machine reports each block to block_ran, where
 * place() finds its function and a stack of frames per thread, worked out from esp, finds its node
 * in a call tree. The reports read only what was gathered there. Processes are held by pointer and
 * asked for names and images at report time, so they must still exist then.
 */
#include "profile.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "machine/backtrace.h"

namespace sim {

// The machine keeps a pointer to this profile until the destructor withdraws it, so it must
// outlive the profile.
Profile::Profile(Machine& m) : m_(m) { m.observe(this); }

Profile::~Profile() { m_.forget(this); }

// Ids are per process and name: the same name in two processes gives two functions, while symbols
// that share a name within one process are counted together. s must be the entry of p in symbols_.
size_t Profile::function(const Process& p, Symbols& s, const std::string& name) {
  auto [it, fresh] = s.ids.emplace(name, functions_.size());
  if (fresh) functions_.push_back(Function{&p, name});
  return it->second;
}

// There is one node for each pair of parent and function. New nodes go at the end, so a parent's
// index is always below its children's; write_flame_graph relies on that.
size_t Profile::node(size_t parent, size_t function) {
  auto [it, fresh] = children_.emplace(std::pair{parent, function}, nodes_.size());
  if (fresh) nodes_.push_back(Node{parent, function});
  return it->second;
}

// The function a block lies in: the symbol that covers it (one without a size reaches to the
// next), the kernel's start-up stub, or "[no symbol]".
Profile::Place Profile::place(const Process& p, uint32_t address) {
  if (&p == last_process_ && address == last_block_) return last_place_;  // a loop's block again
  Symbols& s = symbols_[&p];
  // The remembered block is set before the answer is known, so every return below must also set
  // last_place_.
  last_process_ = &p;
  last_block_ = address;
  if (auto it = s.blocks.find(address); it != s.blocks.end()) return last_place_ = it->second;
  if (!s.loaded) {
    for (const Symbol& sym : p.image().symbols())
      if (sym.function) s.functions.push_back(sym);
    std::sort(s.functions.begin(), s.functions.end(), [](auto& a, auto& b) { return a.value < b.value; });
    s.loaded = true;
  }
  // next is the first function that starts after the address, so the one before it is the
  // candidate. With one at 0x1000 of size 0x20 and the next at 0x1040, address 0x1030 has no
  // symbol; were the size 0, it would belong to the first.
  auto next = std::upper_bound(s.functions.begin(), s.functions.end(), address,
                               [](uint32_t a, const Symbol& sym) { return a < sym.value; });
  Place at{0, false};
  // The subtraction is unsigned: an address below the page wraps to a large number, so one
  // comparison checks both ends.
  if (address - layout::kKernelPage < kPage) {
    at = {function(p, s, "[start-up stub]"), false};
  } else if (next != s.functions.begin() &&
             (std::prev(next)->size ? address - std::prev(next)->value < std::prev(next)->size
                                    : next == s.functions.end() || address < next->value)) {
    // entry is true only for a block that starts at the function's first address, which is how
    // block_ran recognises a call.
    at = {function(p, s, std::prev(next)->name), address == std::prev(next)->value};
  } else {
    at = {function(p, s, "[no symbol]"), false};
  }
  s.blocks[address] = at;
  return last_place_ = at;
}

void Profile::block_ran(const Process& p, const Thread* t, uint32_t address, uint32_t esp, uint64_t instructions) {
  total_ += instructions;
  // Runs are kept apart by how many instructions they executed, because a block can be left early;
  // write_lines needs this to count each instruction.
  ++blocks_[{&p, address}][instructions];
  Place at = place(p, address);
  functions_[at.function].instructions += instructions;
  if (!t) {  // the start-up stub, before any thread
    nodes_[node(kRoot, at.function)].instructions += instructions;
    return;
  }
  if (t != last_thread_) {
    last_thread_ = t;
    last_stack_ = &stacks_[t];
  }
  // The stack grows down, so an esp above a frame's means that function has returned. Entered at
  // 0xffc, a function leaves esp at 0x1000 after its ret and its frame is popped, together with
  // any deeper ones a longer jump skipped.
  std::vector<Frame>& frames = *last_stack_;
  while (!frames.empty() && esp > frames.back().esp) frames.pop_back();
  // A jump back to a function's first instruction with its frame as it was is a loop, not a call.
  bool call = at.entry && !(!frames.empty() && frames.back().function == at.function && frames.back().esp == esp);
  // The first block seen of a thread may lie in the middle of a function: it gets a frame, but no
  // call is counted. Recursion arrives at the entry with a lower esp and so counts as a call.
  if (call || frames.empty()) {
    frames.push_back(Frame{node(frames.empty() ? kRoot : frames.back().node, at.function), at.function, esp});
    if (call) functions_[at.function].calls++;
  } else if (frames.back().function != at.function) {
    // Somewhere else without a call (a jump out of a function): the frame moves with it.
    Frame& top = frames.back();
    // The new function takes the old one's place under the same caller. esp is kept, so the frame
    // is still popped at the same return.
    top = Frame{node(nodes_[top.node].parent, at.function), at.function, top.esp};
  }
  nodes_[frames.back().node].instructions += instructions;
}

void Profile::thread_ended(const Thread& t) {
  stacks_.erase(&t);
  // last_stack_ points into the entry just erased, and a later thread may be created at the same
  // address, so the shortcut in block_ran must not match it.
  if (last_thread_ == &t) last_thread_ = nullptr;
}

std::vector<Profile::Row> Profile::functions() const {
  // Each call stack's instructions count once for every function on it, however often it recurs.
  std::vector<uint64_t> inclusive(functions_.size());
  for (const Node& n : nodes_) {
    // For a node reached through a, b and a again with 10 instructions, a gains 10 and not 20.
    std::set<size_t> on_stack;
    for (const Node* at = &n;; at = &nodes_[at->parent]) {
      on_stack.insert(at->function);
      if (at->parent == kRoot) break;
    }
    for (size_t f : on_stack) inclusive[f] += n.instructions;
  }
  std::vector<Row> rows;
  for (size_t i = 0; i < functions_.size(); ++i) {
    const Function& f = functions_[i];
    if (inclusive[i])
      rows.push_back(Row{f.name, f.process->pid(), f.process->name(), f.instructions, inclusive[i], f.calls});
  }
  // Functions with equal counts stay in the order they were first seen.
  std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.instructions > b.instructions; });
  return rows;
}

// Writes one line per call path, such as "shell;main;parse 120". Each line holds only the node's
// own instructions, so the lines add up to the total without counting any twice.
void Profile::write_folded(std::ostream& out) const {
  for (const Node& n : nodes_) {
    if (!n.instructions) continue;
    std::vector<size_t> path;
    for (const Node* at = &n;; at = &nodes_[at->parent]) {
      path.push_back(at->function);
      if (at->parent == kRoot) break;
    }
    out << functions_[path.back()].process->name();
    // The path was gathered from the innermost function outwards, and the format wants the
    // outermost first.
    for (auto f = path.rbegin(); f != path.rend(); ++f) out << ';' << functions_[*f].name;
    out << ' ' << n.instructions << '\n';
  }
}

namespace {

std::string escaped_xml(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// The address of every instruction of an image's code, as llvm-objdump decodes it.
std::vector<uint32_t> instruction_addresses(const std::string& image) {
  std::vector<uint32_t> out;
  // When the tool is missing or fails, its message is discarded and the list stays empty;
  // write_lines then has no lines for that image.
  std::string command = "llvm-objdump -d --no-show-raw-insn '" + image + "' 2>/dev/null";
  FILE* f = popen(command.c_str(), "r");
  if (!f) return out;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    unsigned address = 0;
    char colon = 0, text[8] = {};
    // "  4011b0:      \tpushl %ebp": an address, its colon, an instruction.
    if (sscanf(line, " %x%c %7s", &address, &colon, text) == 3 && colon == ':' && line[0] == ' ')
      out.push_back(address);
  }
  pclose(f);
  return out;
}

}  // namespace

void Profile::write_flame_graph(std::ostream& out) const {
  constexpr double kWidth = 1200, kRow = 17;
  // Each node's instructions with all below it, and its children, widest first.
  std::vector<uint64_t> below(nodes_.size());
  std::vector<std::vector<size_t>> children(nodes_.size());
  std::map<const Process*, std::vector<size_t>> roots;
  size_t depth = 1;
  // Going backwards reaches children before their parent, so below[i] is complete by the time it
  // is added to the parent's sum.
  for (size_t i = nodes_.size(); i-- > 0;) {
    below[i] += nodes_[i].instructions;
    if (nodes_[i].parent == kRoot) {
      roots[functions_[nodes_[i].function].process].push_back(i);
    } else {
      below[nodes_[i].parent] += below[i];
      children[nodes_[i].parent].push_back(i);
    }
  }
  // A top function has d = 1 and the process row below it adds one. With depth 2 the height is 17
  // * 4 = 68: the process is drawn at y = 51, its function at 34, and the title stays clear above
  // them.
  for (size_t i = 0; i < nodes_.size(); ++i) {
    size_t d = 1;
    for (const Node* at = &nodes_[i]; at->parent != kRoot; at = &nodes_[at->parent]) ++d;
    depth = std::max(depth, d + 1);
  }
  double height = kRow * double(depth + 2);
  out << "<?xml version=\"1.0\" standalone=\"no\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << height
      << "\" font-family=\"monospace\" font-size=\"11\">\n"
      << "<text x=\"4\" y=\"13\">guest instructions: " << total_ << " (hover a frame for its count)</text>\n";
  // Pixels per instruction. With nothing recorded it is 0, which avoids a division by zero and
  // leaves every frame too narrow to draw.
  double scale = total_ ? kWidth / double(total_) : 0;
  auto frame = [&](const std::string& name, uint64_t n, double x, size_t level) {
    double y = height - kRow * double(level + 1), w = double(n) * scale;
    if (w < 0.1) return;
    // Colours from the name, so that one function keeps its colour across the graph.
    size_t h = std::hash<std::string>()(name);
    char fill[32];
    snprintf(fill, sizeof fill, "rgb(%u,%u,%u)", unsigned(205 + h % 50), unsigned(80 + (h >> 8) % 130),
             unsigned((h >> 16) % 60));
    char share[32];
    snprintf(share, sizeof share, "%.2f%%", total_ ? 100.0 * double(n) / double(total_) : 0.0);
    std::string label = escaped_xml(name);
    out << "<g><title>" << label << ": " << n << " instructions, " << share << "</title><rect x=\"" << x << "\" y=\""
        << y << "\" width=\"" << w << "\" height=\"" << kRow - 1 << "\" fill=\"" << fill << "\"/>";
    // Allows 7 pixels a character: a frame 35 wide fits 5, so "malloc" is shown as "mal..". The
    // name is cut before it is escaped, so that no entity is split.
    size_t fits = size_t(w / 7);
    if (fits >= 3)
      out << "<text x=\"" << x + 2 << "\" y=\"" << y + kRow - 5 << "\">"
          << escaped_xml(name.size() <= fits ? name : name.substr(0, fits - 2) + "..") << "</text>";
    out << "</g>\n";
  };
  // Depth first, each frame laid over its caller's from the caller's left edge.
  std::vector<std::pair<size_t, std::pair<double, size_t>>> todo;
  double x = 0;
  for (auto& [process, tops] : roots) {
    // A process is as wide as its top functions together, and x moves on by that width even when
    // the frame is too narrow to be drawn.
    uint64_t n = 0;
    for (size_t i : tops) n += below[i];
    frame(process->name() + " (p" + std::to_string(process->pid()) + ")", n, x, 0);
    double at = x;
    for (size_t i : tops) {
      todo.push_back({i, {at, 1}});
      at += double(below[i]) * scale;
    }
    x += double(n) * scale;
  }
  while (!todo.empty()) {
    // Copied out, since pop_back destroys the entry. The list takes the place of recursion, so
    // deep guest call chains do not use up the host's stack.
    auto [i, place] = todo.back();
    todo.pop_back();
    frame(functions_[nodes_[i].function].name, below[i], place.first, place.second);
    // Children are laid side by side from the left edge; what stays uncovered on the right is the
    // function's own instructions.
    double at = place.first;
    for (size_t c : children[i]) {
      todo.push_back({c, {at, place.second + 1}});
      at += double(below[c]) * scale;
    }
  }
  out << "</svg>\n";
}

void Profile::write_lines(std::ostream& out) const {
  std::map<std::pair<std::string, std::string>, uint64_t> lines;  // (process, file:line) -> instructions
  std::map<const Process*, std::vector<std::pair<uint32_t, const Runs*>>> by_process;
  for (const auto& [where, runs] : blocks_) by_process[where.first].push_back({where.second, &runs});
  for (const auto& [p, blocks] : by_process) {
    std::vector<uint32_t> code = instruction_addresses(p->image().path());
    // Each executed instruction and how often it ran.
    std::vector<uint32_t> addresses;
    std::vector<uint64_t> counts;
    for (const auto& [start, runs] : blocks) {
      auto first = std::lower_bound(code.begin(), code.end(), start);
      if (first == code.end() || *first != start) continue;  // the start-up stub, outside the image
      // Runs are ordered by length, so the last key is the furthest this block ever got.
      uint64_t longest = runs->rbegin()->first;
      for (uint64_t k = 0; k < longest && first + long(k) != code.end(); ++k) {
        // Instruction k ran in every run longer than k. With 10 runs of 3 instructions and 2 of 5,
        // the first three count 12 each and the last two count 2.
        uint64_t n = 0;
        for (auto r = runs->upper_bound(k); r != runs->end(); ++r) n += r->second;
        addresses.push_back(first[long(k)]);
        counts.push_back(n);
      }
    }
    std::vector<std::vector<std::string>> named = symbolized(p->image().path(), addresses);
    for (size_t i = 0; i < addresses.size(); ++i) {
      // The innermost location: the line of an inlined callee where one was inlined.
      std::string line = i < named.size() && named[i].size() >= 2 ? named[i][1] : "??";
      // Drops the column only when there are two colons: "a.c:12:5" becomes "a.c:12", while
      // "a.c:12" stays, so all columns of a line add up.
      size_t column = line.rfind(':');
      if (column != std::string::npos && line.find(':') != column) line.erase(column);
      // The key is the process's name, not its pid, so processes of the same name share their
      // lines.
      lines[{p->name(), line}] += counts[i];
    }
  }
  std::vector<std::pair<uint64_t, std::string>> rows;
  for (const auto& [key, n] : lines) rows.push_back({n, key.first + " " + key.second});
  std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.first > b.first; });
  for (const auto& [n, where] : rows) out << n << ' ' << where << '\n';
}

}  // namespace sim

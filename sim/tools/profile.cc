#include "profile.h"

#include <algorithm>

namespace sim {

Profile::Profile(Machine& m) : m_(m) { m.observe(this); }

Profile::~Profile() { m_.forget(this); }

size_t Profile::function(const Process& p, Symbols& s, const std::string& name) {
  auto [it, fresh] = s.ids.emplace(name, functions_.size());
  if (fresh) functions_.push_back(Function{&p, name});
  return it->second;
}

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
  last_process_ = &p;
  last_block_ = address;
  if (auto it = s.blocks.find(address); it != s.blocks.end()) return last_place_ = it->second;
  if (!s.loaded) {
    for (const Symbol& sym : p.image().symbols())
      if (sym.function) s.functions.push_back(sym);
    std::sort(s.functions.begin(), s.functions.end(), [](auto& a, auto& b) { return a.value < b.value; });
    s.loaded = true;
  }
  auto next = std::upper_bound(s.functions.begin(), s.functions.end(), address,
                               [](uint32_t a, const Symbol& sym) { return a < sym.value; });
  Place at{0, false};
  if (address - layout::kKernelPage < kPage) {
    at = {function(p, s, "[start-up stub]"), false};
  } else if (next != s.functions.begin() &&
             (std::prev(next)->size ? address - std::prev(next)->value < std::prev(next)->size
                                    : next == s.functions.end() || address < next->value)) {
    at = {function(p, s, std::prev(next)->name), address == std::prev(next)->value};
  } else {
    at = {function(p, s, "[no symbol]"), false};
  }
  s.blocks[address] = at;
  return last_place_ = at;
}

void Profile::block_ran(const Process& p, const Thread* t, uint32_t address, uint32_t esp, uint64_t instructions) {
  total_ += instructions;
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
  std::vector<Frame>& frames = *last_stack_;
  while (!frames.empty() && esp > frames.back().esp) frames.pop_back();
  // A jump back to a function's first instruction with its frame as it was is a loop, not a call.
  bool call = at.entry && !(!frames.empty() && frames.back().function == at.function && frames.back().esp == esp);
  if (call || frames.empty()) {
    frames.push_back(Frame{node(frames.empty() ? kRoot : frames.back().node, at.function), at.function, esp});
    if (call) functions_[at.function].calls++;
  } else if (frames.back().function != at.function) {
    // Somewhere else without a call (a jump out of a function): the frame moves with it.
    Frame& top = frames.back();
    top = Frame{node(nodes_[top.node].parent, at.function), at.function, top.esp};
  }
  nodes_[frames.back().node].instructions += instructions;
}

void Profile::thread_ended(const Thread& t) {
  stacks_.erase(&t);
  if (last_thread_ == &t) last_thread_ = nullptr;
}

std::vector<Profile::Row> Profile::functions() const {
  std::vector<Row> rows;
  for (const Function& f : functions_)
    if (f.instructions) rows.push_back(Row{f.name, f.process->pid(), f.process->name(), f.instructions, f.calls});
  std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.instructions > b.instructions; });
  return rows;
}

void Profile::write_folded(std::ostream& out) const {
  for (const Node& n : nodes_) {
    if (!n.instructions) continue;
    std::vector<size_t> path;
    for (const Node* at = &n;; at = &nodes_[at->parent]) {
      path.push_back(at->function);
      if (at->parent == kRoot) break;
    }
    out << functions_[path.back()].process->name();
    for (auto f = path.rbegin(); f != path.rend(); ++f) out << ';' << functions_[*f].name;
    out << ' ' << n.instructions << '\n';
  }
}

}  // namespace sim

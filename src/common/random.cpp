/*
 * Supplies per-thread 64-bit random numbers from a Mersenne Twister seeded by fresh_seed,
 * reseeding when the process id changes after a fork; hex_lower and make_record_id turn these
 * draws into fixed-width names and ids.
 */
#include "corvane/common/random.h"

#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "corvane/common/time.h"

namespace corvane {
namespace {

uint64_t fresh_seed() {
  std::random_device rd;
  uint64_t seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  seed ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  seed ^= std::hash<std::thread::id>{}(std::this_thread::get_id());
  return seed;
}

std::mt19937_64& generator() {
  thread_local std::mt19937_64 gen(fresh_seed());
  // A forked child would otherwise draw its parent's numbers: the same temporary file names
  // and record ids, colliding with what the parent makes next.
  thread_local pid_t seeded_in = ::getpid();
  if (pid_t now = ::getpid(); now != seeded_in) {
    seeded_in = now;
    gen.seed(fresh_seed());
  }
  return gen;
}

}  // namespace

uint64_t thread_random_u64() { return generator()(); }
// Takes the high 32 bits of one draw.
uint32_t thread_random_u32() { return static_cast<uint32_t>(generator()() >> 32); }

// Fixed width: keeps the lowest hex digits and pads with zeros, so 0x1ab with 2 digits gives "ab".
std::string hex_lower(uint64_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[value & 15];
    value >>= 4;
  }
  return out;
}

std::string make_record_id(std::string_view prefix) {
  // 24 random bits as six hex digits after the UTC seconds, joined to the prefix and separated by
  // a hyphen.
  return fmt::format("{}{}-{}", prefix, utc_now().seconds, hex_lower(thread_random_u32() & 0xFFFFFF, 6));
}

}  // namespace corvane

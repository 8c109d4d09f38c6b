/*
 * Lists every repair program an artifact may carry with its SHA-256 digest, current first, and
 * looks a program up by digest.
 */
#include "document/transform/repair/repair_script.hpp"

#include <array>

// The texts are embedded from structural_repair.js and structural_repair_v<N>.js at build time.

namespace kestrane::document {

std::string_view structural_repair_script_v1() noexcept;

std::span<const RepairProgram> structural_repair_programs() {
  // Built once on first call, when the digests are hashed from the texts; front() is the current
  // program.
  static const std::array<RepairProgram, 2> programs{{
      {structural_repair_script(), base::sha256(structural_repair_script())},
      {structural_repair_script_v1(), base::sha256(structural_repair_script_v1())},
  }};
  return programs;
}

const base::Sha256Digest& structural_repair_script_sha256() { return structural_repair_programs().front().sha256; }

const RepairProgram* structural_repair_program(const base::Sha256Digest& sha256) {
  for (const RepairProgram& program : structural_repair_programs()) {
    if (program.sha256 == sha256) return &program;
  }
  return nullptr;
}

}  // namespace kestrane::document

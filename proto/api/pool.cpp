/*
 * Expands one list of schema files twice, to declare their descriptor tables and to collect the
 * addresses, then walks these to register the files or to build their descriptors.
 */
#include "api/pool.h"

#include <google/protobuf/generated_message_reflection.h>

#include <atomic>

#define KORVEL_FILE(table) extern const ::google::protobuf::internal::DescriptorTable descriptor_table_##table;
#include "korvel/v0/files.inc"
#undef KORVEL_FILE

namespace korvel::v0 {
namespace {

const ::google::protobuf::internal::DescriptorTable* const kFiles[] = {
#define KORVEL_FILE(table) &descriptor_table_##table,
#include "korvel/v0/files.inc"
#undef KORVEL_FILE
};

std::atomic<bool> all_added{false};

}  // namespace

void AddAllFiles() {
  // The temporary's constructor does the registering.
  for (const auto* file : kFiles) ::google::protobuf::internal::AddDescriptorsRunner{file};
  all_added = true;
}

void RequireAllFiles() {
  // Without AddAllFiles the flag stays false, and each call walks the list again.
  if (all_added) return;
  for (const auto* file : kFiles) ::google::protobuf::internal::AssignDescriptors(file);
}

}  // namespace korvel::v0

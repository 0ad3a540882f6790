// UUIDs (RFC 4122 byte order) and GUIDs (the first three fields little-endian): parsing of the
// 36-character text form and random version-4 values.
#pragma once

#include <vorel/types.h>

namespace vorel {

constexpr unsigned UUID_SIZE = 16;
constexpr unsigned UUID_STRING_LEN = 36;

struct guid_t {
    u8 b[UUID_SIZE];
};
struct uuid_t {
    u8 b[UUID_SIZE];
};
static_assert(sizeof(guid_t) == 16 && sizeof(uuid_t) == 16);

bool uuid_is_valid(const char *uuid);
int uuid_parse(const char *uuid, uuid_t *u);
int guid_parse(const char *uuid, guid_t *u);
void generate_random_uuid(unsigned char uuid[16]);
void generate_random_guid(unsigned char guid[16]);
void uuid_gen(uuid_t *u);
void guid_gen(guid_t *u);

} // namespace vorel

// UUID and GUID text parsing and random values (see uuid.h).
#include <vorel/uuid.h>

#include <vorel/ctype.h>
#include <vorel/errno.h>
#include <vorel/hexdump.h>
#include <vorel/random.h>

namespace vorel {

namespace {

// Where byte i of the value sits in the text, and where it goes in each kind.
constexpr u8 uuid_text_pos[UUID_SIZE] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
constexpr u8 uuid_index[UUID_SIZE] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr u8 guid_index[UUID_SIZE] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

int uuid_parse_into(const char *uuid, u8 b[UUID_SIZE], const u8 index[UUID_SIZE])
{
    if (!uuid_is_valid(uuid))
        return -EINVAL;
    for (unsigned i = 0; i < UUID_SIZE; i++) {
        int hi = hex_to_bin(uuid[uuid_text_pos[i]]);
        int lo = hex_to_bin(uuid[uuid_text_pos[i] + 1]);
        b[index[i]] = u8((hi << 4) | lo);
    }
    return 0;
}

// Random bytes with the version 4 in the high nibble of byte version_at and the variant
// 10 in the top bits of byte 8.
void random_v4(unsigned char b[UUID_SIZE], unsigned version_at)
{
    get_random_bytes(b, UUID_SIZE);
    b[version_at] = u8((b[version_at] & 0x0f) | 0x40);
    b[8] = u8((b[8] & 0x3f) | 0x80);
}

} // namespace

bool uuid_is_valid(const char *uuid)
{
    for (unsigned i = 0; i < UUID_STRING_LEN; i++) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (uuid[i] != '-')
                return false;
        } else if (!isxdigit(uuid[i])) {
            return false;
        }
    }
    return true;
}

int uuid_parse(const char *uuid, uuid_t *u) { return uuid_parse_into(uuid, u->b, uuid_index); }
int guid_parse(const char *uuid, guid_t *u) { return uuid_parse_into(uuid, u->b, guid_index); }

void generate_random_uuid(unsigned char uuid[16]) { random_v4(uuid, 6); }
void generate_random_guid(unsigned char guid[16]) { random_v4(guid, 7); }
void uuid_gen(uuid_t *u) { generate_random_uuid(u->b); }
void guid_gen(guid_t *u) { generate_random_guid(u->b); }

} // namespace vorel

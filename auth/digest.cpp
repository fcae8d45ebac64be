// The digest response (MD5, without quality of protection), the challenge, and its nonce.
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include <osipparser2/osip_md5.h>

#include "auth/nonces.h"
#include "driver/driver_sip.h"
#include "driver/sip_text.h"
#include "sipua/osip_ptr.h"

namespace {

const char hex_digits[] = "0123456789abcdef";
const int nonce_size = 9;  // eight hex digits and the zero byte

// The const is cast away only because osip's parameter is not const. `text` must be non-null,
// since strlen sets the length.
void md5_update(osip_MD5_CTX &context, const char *text) {
    osip_MD5Update(&context, reinterpret_cast<unsigned char *>(const_cast<char *>(text)),
                   static_cast<unsigned int>(strlen(text)));
}

// MD5 of the texts joined by ':', as 32 lower-case hex digits and a zero byte.
void md5_hex(char out[33], std::initializer_list<const char *> parts) {
    osip_MD5_CTX context;
    osip_MD5Init(&context);
    bool first = true;
    for (const char *part : parts) {
        // The colon goes before every part but the first, so {"a", "b"} is hashed as "a:b". An
        // empty part still keeps its colon.
        if (!first) {
            md5_update(context, ":");
        }
        md5_update(context, part);
        first = false;
    }
    unsigned char digest[16];
    osip_MD5Final(digest, &context);
    for (int i = 0; i < 16; ++i) {
        // High half first: the byte 0xa7 becomes 'a' and then '7'.
        out[2 * i] = hex_digits[digest[i] >> 4];
        out[2 * i + 1] = hex_digits[digest[i] & 0x0f];
    }
    out[32] = '\0';
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
// from `done` until the buffer is full. Size 0 succeeds without a call.
bool random_bytes(unsigned char *out, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = getrandom(out + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// `out` needs 33 bytes, and no argument may be null. The values are hashed as given, so a caller
// strips the quotes of header fields first.
void VORN_Driver_SIP::build_auth_digest(char *out, const char *realm, const char *method,
                                        const char *uri, const char *nonce, const char *username,
                                        const char *password) {
    char ha1[33];
    char ha2[33];
    md5_hex(ha1, {username, realm, password});
    md5_hex(ha2, {method, uri});
    // The two inner digests enter as hex text, not as their 16 raw bytes.
    md5_hex(out, {ha1, nonce, ha2});
}

// `size` counts the zero byte: 9 gives eight digits, 1 an empty string. Each digit takes the low
// four bits of a random byte of its own, so all sixteen are equally likely. On failure `out` is
// left unwritten.
bool VORN_Driver_SIP::generate_fakemd5(char *out, int size) {
    if (size < 1) {
        return false;
    }
    const size_t digits = static_cast<size_t>(size - 1);
    std::vector<unsigned char> random(digits);
    if (!random_bytes(random.data(), digits)) {
        return false;
    }
    for (size_t i = 0; i < digits; ++i) {
        out[i] = hex_digits[random[i] & 0x0f];
    }
    out[digits] = '\0';
    return true;
}

void VORN_Driver_SIP::sip_build_auth_request(osip_message_t *answer, const char *kind,
                                             bool remember_nonce, bool stale) {
    char nonce[nonce_size];
    if (!generate_fakemd5(nonce, nonce_size)) {
        // Without a random source the challenge can still be sent; no answer to it is admitted.
        vorn_log("error", "Cannot draw a random nonce");
        memset(nonce, '0', nonce_size - 1);
        nonce[nonce_size - 1] = '\0';
        remember_nonce = false;
    }
    if (remember_nonce) {
        // The table is made with the first nonce to be kept. Until then the pointer is null, which
        // the check of an answer has to test for.
        if (!nonces) {
            nonces.reset(new NonceTable());
        }
        nonces->add(nonce, now(), nonce_lifetime(config));
    }

    osip_www_authenticate_t *made = nullptr;
    if (osip_www_authenticate_init(&made) != 0) {
        return;
    }
    // From here the header is freed on leaving, unless it is released to the answer.
    sipua::WwwAuthenticatePtr challenge(made);
    // The osip setters keep the pointer they get and free it with the header, so each value is an
    // osip_strdup copy.
    osip_www_authenticate_set_auth_type(challenge.get(), osip_strdup("Digest"));
    const std::string realm = quoted_string(config->get_value("sip.realm"));
    osip_www_authenticate_set_realm(challenge.get(), osip_strdup(realm.c_str()));
    // The header carries the nonce in quotes while the table holds it bare; the quotes are taken
    // off an answer before the lookup.
    osip_www_authenticate_set_nonce(challenge.get(), osip_strdup(quoted_string(nonce).c_str()));
    osip_www_authenticate_set_algorithm(challenge.get(), osip_strdup("MD5"));
    if (stale) {
        osip_www_authenticate_set_stale_true(challenge.get());
    }
    osip_list_t *headers =
        strcmp(kind, "proxy") == 0 ? &answer->proxy_authenticates : &answer->www_authenticates;
    // Position -1 appends. The list owns the header from now on.
    osip_list_add(headers, challenge.release(), -1);
    // Marks the message as changed, so that osip writes its text anew with the added header.
    osip_message_force_update(answer);
}

/*
 * Wraps OpenSSL for detached CMS signatures: signDetached makes one from PEM key and certificate
 * files, readSigner checks one against its content and returns its single signer with every
 * certificate it carries, and chainToRoots or carriedChain turn that signer into a leaf-first
 * chain, with or without pinned roots. Each Certificate owns exactly one reference; copyOf takes a
 * new reference whenever a certificate is borrowed from an OpenSSL structure, so every owner frees
 * on its own. Failures come back as quorvel results carrying OpenSSL's queued error text when
 * there is one.
 */
#include "bundleswap/signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "common/files.h"

namespace bundleswap {
namespace {

// Deleters that let unique_ptr release OpenSSL objects with the matching free function.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
// Frees the stack and drops one reference from each certificate in it, so it suits stacks whose
// references this code holds.
struct StackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreContextFree {
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
struct BorrowedStackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cms = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using Stack = std::unique_ptr<STACK_OF(X509), StackFree>;

using quorvel::failure;

// What went wrong, with OpenSSL's most recent error when it has one; its queue is cleared.
quorvel::Error lastError(const std::string& what) {
  // ERR_get_error hands back the earliest queued code; clearing afterwards discards the rest so a
  // later failure does not report a stale one.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return failure(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return failure(what + ": " + text);
}

// The memory BIO reads the string's buffer in place without copying, so the string must outlive
// the returned BIO.
Bio memoryOf(const std::string& bytes) {
  return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Returns nullopt only when the file cannot be read; a readable file with no PEM certificate gives
// an empty vector. Reading stops at the first block that is not a certificate, which queues an
// error that is then cleared.
std::optional<std::vector<Certificate>> readCertificates(const std::string& path) {
  const auto bytes = quorvel::readFile(path);
  if (!bytes) return std::nullopt;
  const Bio bio = memoryOf(*bytes);
  std::vector<Certificate> certificates;
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certificates.emplace_back(certificate);
  }
  ERR_clear_error();
  return certificates;
}

// Takes an extra reference so the returned owner and the certificate's current holder can each
// free their own.
Certificate copyOf(X509* certificate) {
  X509_up_ref(certificate);
  return Certificate(certificate);
}

// Each pushed certificate carries its own reference, which StackFree later releases.
Stack stackOf(const std::vector<Certificate>& certificates) {
  Stack stack(sk_X509_new_null());
  for (const auto& certificate : certificates)
    sk_X509_push(stack.get(), copyOf(certificate.get()).release());
  return stack;
}

}  // namespace

// Only the first certificate of certificatePath becomes the signer; any further ones there are
// ignored. A readable chain file without certificates is accepted as an empty chain.
quorvel::Result<Der> signDetached(const std::string& content, const std::string& keyPath,
                                  const std::string& certificatePath,
                                  const std::string& chainPath) {
  const auto keyBytes = quorvel::readFile(keyPath);
  if (!keyBytes) return failure("cannot read the key " + keyPath);
  const Bio keyBio = memoryOf(*keyBytes);
  const std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) return lastError("cannot load the key " + keyPath);
  auto leaf = readCertificates(certificatePath);
  if (!leaf || leaf->empty()) {
    return failure("cannot read a certificate from " + certificatePath);
  }
  std::vector<Certificate> chain;
  if (!chainPath.empty()) {
    auto read = readCertificates(chainPath);
    if (!read) return failure("cannot read the chain " + chainPath);
    chain = std::move(*read);
  }
  const Stack extra = stackOf(chain);
  const Bio data = memoryOf(content);
  // CMS_DETACHED leaves the content out of the signature, and CMS_BINARY signs the bytes exactly
  // as given, without line-ending translation.
  const Cms cms(
      CMS_sign(leaf->front().get(), key.get(), extra.get(), data.get(), CMS_DETACHED | CMS_BINARY));
  if (!cms) return lastError("cannot sign");
  unsigned char* der = nullptr;
  // With a null output pointer, i2d allocates the buffer itself; it is copied into a string and
  // then released with OPENSSL_free.
  const int length = i2d_CMS_ContentInfo(cms.get(), &der);
  if (length <= 0) return lastError("cannot encode");
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return Der{std::move(bytes)};
}

quorvel::Result<Signer> readSigner(const std::string& der, const std::string& content) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  const Cms cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
  if (!cms) return lastError("not a CMS signature");
  const Bio data = memoryOf(content);
  // Without a store and with CMS_NO_SIGNER_CERT_VERIFY, this checks only that the signature
  // matches the content; whether the signer is trusted is left to chainToRoots.
  if (CMS_verify(cms.get(), nullptr, nullptr, data.get(), nullptr,
                 CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    return lastError("the signature does not match the seal");
  }
  // The signers' stack lends its certificates; only the stack itself is freed.
  const std::unique_ptr<STACK_OF(X509), BorrowedStackFree> signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) != 1) {
    return failure("the signature must have exactly one signer");
  }
  Signer signer;
  signer.leaf = copyOf(sk_X509_value(signers.get(), 0));
  // CMS_get1_certs returns a stack holding its own references, freed by Stack, and copyOf adds one
  // more for the Signer. The stack is null when the signature carries no certificates, so the loop
  // is guarded.
  const Stack carried(CMS_get1_certs(cms.get()));
  for (int i = 0; carried && i < sk_X509_num(carried.get()); ++i) {
    signer.carried.push_back(copyOf(sk_X509_value(carried.get(), i)));
  }
  return signer;
}

quorvel::Result<std::vector<Certificate>> chainToRoots(const Signer& signer,
                                                       const std::string& rootsPath) {
  const auto roots = readCertificates(rootsPath);
  if (!roots || roots->empty()) return failure("no pinned roots at " + rootsPath);
  const std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  // An empty roots file is refused above, so at least one root is pinned. The store takes its own
  // reference to each root.
  for (const auto& root : *roots) X509_STORE_add_cert(store.get(), root.get());
  // With the purpose set to ANY, verification does not restrict the certificates' key usage to a
  // particular purpose.
  X509_VERIFY_PARAM_set_purpose(X509_STORE_get0_param(store.get()), X509_PURPOSE_ANY);
  const Stack untrusted = stackOf(signer.carried);
  const std::unique_ptr<X509_STORE_CTX, StoreContextFree> context(X509_STORE_CTX_new());
  if (X509_STORE_CTX_init(context.get(), store.get(), signer.leaf.get(), untrusted.get()) != 1) {
    return lastError("cannot check the chain");
  }
  if (X509_verify_cert(context.get()) != 1) {
    // The verifier's message explains the failure; for a leaf whose issuer chain ends outside the
    // pinned roots it begins with "unable to get".
    return failure(std::string("no chain to a pinned root: ") +
                   X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get())));
  }
  std::vector<Certificate> chain;
  // The verified chain belongs to the context, so every certificate is copied before the context
  // is freed.
  STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(context.get());
  chain.reserve(static_cast<size_t>(sk_X509_num(verified)));
  for (int i = 0; i < sk_X509_num(verified); ++i) {
    chain.push_back(copyOf(sk_X509_value(verified, i)));
  }
  return chain;
}

std::vector<Certificate> carriedChain(const Signer& signer) {
  std::vector<Certificate> chain;
  chain.push_back(copyOf(signer.leaf.get()));
  // Limiting the chain to carried.size() + 1 certificates ends the walk even when certificates
  // issue one another in a cycle. It also stops at a self-issued certificate or when no carried
  // certificate issued the last one. When several candidates match, the last in carried order
  // wins.
  while (chain.size() <= signer.carried.size()) {
    X509* last = chain.back().get();
    // X509_check_issued compares names and key identifiers only; no signature is verified, which
    // keeps this chain untrusted.
    if (X509_check_issued(last, last) == X509_V_OK) break;
    X509* issuer = nullptr;
    for (const auto& candidate : signer.carried) {
      if (X509_check_issued(candidate.get(), last) == X509_V_OK) issuer = candidate.get();
    }
    if (!issuer) break;
    chain.push_back(copyOf(issuer));
  }
  return chain;
}

bool hasExtension(X509* certificate, const std::string& oid) {
  // The last argument 1 makes OpenSSL accept only the numeric dotted form, never a short or long
  // name.
  ASN1_OBJECT* object = OBJ_txt2obj(oid.c_str(), 1);
  if (!object) return false;
  const bool found = X509_get_ext_by_OBJ(certificate, object, -1) >= 0;
  ASN1_OBJECT_free(object);
  return found;
}

std::optional<std::string> organisationalUnit(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  const int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
  if (index < 0) return std::nullopt;
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* text = nullptr;
  // A negative length means the value could not be converted; otherwise OpenSSL allocated text,
  // which is copied and then freed.
  const int length = ASN1_STRING_to_UTF8(&text, value);
  if (length < 0) return std::nullopt;
  std::string unit(reinterpret_cast<char*>(text), static_cast<size_t>(length));
  OPENSSL_free(text);
  return unit;
}

std::string subjectLine(X509* certificate) {
  const Bio bio(BIO_new(BIO_s_mem()));
  // Clearing ASN1_STRFLGS_ESC_MSB leaves bytes above 0x7F unescaped, so UTF-8 names print as text,
  // e.g. "O = Team A, OU = TEAMA12345, CN = …".
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0,
                     XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  // The data pointer belongs to the BIO, so it is copied into the string before the BIO is freed.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

}  // namespace bundleswap

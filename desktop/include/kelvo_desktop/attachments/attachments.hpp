#pragma once
// Encrypted attachments of vault entries: a file is encrypted on this device into a chunked blob
// under a fresh key, uploaded to the cloud service's blob store, and recorded in the vault (key
// and nonce live only in the encrypted vault). Downloads fetch the blob, decrypt it and put the
// file at the path the user chose.
//
// Quota, upload, download and delete hold the session lock from start to end, across their
// requests and blob transfers; a lock asked for meanwhile stops the transfer within about a
// second, and nothing is left half-written. Decrypted bytes are staged beside the destination
// (owner-only, exclusive, flushed, renamed), never in the shared temporary directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_core/api.hpp"
#include "kelvo_core/vault.hpp"
#include "kelvo_desktop/session/command_context.hpp"
#include "kelvo_desktop/session/state.hpp"

namespace kelvo_desktop::attachments {

inline constexpr std::string_view kErrNotSignedIn = "Conta na nuvem nao autenticada";
inline constexpr std::string_view kErrNoServer = "Servidor da nuvem nao configurado";
inline constexpr std::string_view kErrVaultLocked = "Cofre bloqueado";
inline constexpr std::string_view kErrNoSuchFile = "Arquivo selecionado nao existe";
inline constexpr std::string_view kErrBadFileName = "Nome de arquivo invalido";
inline constexpr std::string_view kErrReadFile = "Falha ao ler arquivo: ";
inline constexpr std::string_view kErrEmptyFile = "Arquivo vazio";
inline constexpr std::string_view kErrTempPath = "Falha ao gerar caminho temporario: ";
inline constexpr std::string_view kErrCreateUploadTemp = "Falha ao criar arquivo temporario de upload: ";
inline constexpr std::string_view kErrMeasureBlob = "Falha ao medir anexo criptografado: ";
inline constexpr std::string_view kErrOpenBlob = "Falha ao abrir anexo criptografado: ";
inline constexpr std::string_view kErrPut = "Falha ao enviar anexo criptografado: ";
inline constexpr std::string_view kErrPutStatus = "Upload do anexo falhou com status ";
inline constexpr std::string_view kErrEntryNotFound = "Entrada nao encontrada";
inline constexpr std::string_view kErrAttachmentNotFound = "Anexo nao encontrado";
inline constexpr std::string_view kErrNoKeyMaterial = "Material de chave do anexo indisponivel";
inline constexpr std::string_view kErrGet = "Falha ao baixar anexo criptografado: ";
inline constexpr std::string_view kErrGetStatus = "Download do anexo falhou com status ";
inline constexpr std::string_view kErrCreateCipherTemp = "Falha ao criar arquivo temporario criptografado: ";
inline constexpr std::string_view kErrWriteCipherTemp = "Falha ao gravar anexo criptografado: ";
inline constexpr std::string_view kErrReadHeader = "Falha ao ler cabecalho do anexo: ";
inline constexpr std::string_view kErrRewind = "Falha ao reposicionar anexo criptografado: ";
inline constexpr std::string_view kErrCreatePlainTemp =
    "Falha ao criar arquivo temporario descriptografado: ";
inline constexpr std::string_view kErrReadBlob = "Falha ao ler anexo criptografado: ";
inline constexpr std::string_view kErrWritePlain = "Falha ao gravar arquivo descriptografado: ";
inline constexpr std::string_view kErrReplaceDestination = "Falha ao substituir arquivo de destino: ";
inline constexpr std::string_view kErrPublish = "Falha ao publicar arquivo descriptografado: ";

// The chunk size of every blob written here.
inline constexpr std::uint32_t kUploadChunkSize = 1048576;

// A client for the session's server carrying its access token (nothing is sent).
std::expected<kelvo_core::api::ApiClient, std::string> api_from_session(
    const vault_session::state::SessionState& session);

// By the lower-cased name's ending: pdf, png, jpg/jpeg, txt; "application/octet-stream" otherwise.
std::string mime_guess_from_name(std::string_view name);

// "<temporary directory>/kelvo-attachment-<purpose>-<nanoseconds since the epoch>"; creates nothing.
std::expected<std::filesystem::path, std::string> temp_attachment_path(std::string_view purpose);

struct EncryptedTemp {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::string nonce;
};
// Encrypts `plaintext_len` bytes of `source` into a new temporary file (removed on failure).
// `cancelled` is asked between chunks.
std::expected<EncryptedTemp, std::string> encrypt_plaintext_file_to_temp(
    const std::filesystem::path& source, std::span<const std::uint8_t> key, std::uint64_t plaintext_len,
    const kelvo_core::api::CancelCheck& cancelled = {});

// GET of the blob into a new file at `target` (created only once the reply is a success).
std::expected<void, std::string> download_ciphertext_to_file(
    const std::string& url, std::string_view token, const std::filesystem::path& target,
    const kelvo_core::api::CancelCheck& cancelled = {});

// Decrypts the blob file (either format) into a file staged beside `destination`, then renames
// it over the destination. A destination that exists and is not a regular file is refused; on
// any failure the destination is as it was and the staged file is gone.
std::expected<void, std::string> decrypt_ciphertext_file_to_destination(
    const std::filesystem::path& blob, const std::filesystem::path& destination, std::string_view nonce_text,
    std::string_view key_text, const kelvo_core::api::CancelCheck& cancelled = {});

// ---- Operations of the commands ---------------------------------------------------------------

std::expected<kelvo_core::api::AttachmentQuotaResponse, std::string> get_attachment_quota(
    const CommandContext& ctx);
std::expected<std::vector<kelvo_core::models::AttachmentRef>, std::string> list_entry_attachments(
    const CommandContext& ctx, std::string_view entry_id);
std::expected<kelvo_core::models::AttachmentRef, std::string> upload_entry_attachment(
    const CommandContext& ctx, std::string_view entry_id, std::string_view file_path);
std::expected<void, std::string> download_entry_attachment(const CommandContext& ctx,
                                                           std::string_view attachment_id,
                                                           std::string_view destination_path);
std::expected<void, std::string> delete_entry_attachment(const CommandContext& ctx,
                                                         std::string_view attachment_id);

#ifdef KELVO_TEST_BUILD
// Test builds only: the blob transfers' time limits (none: the real ones).
void set_blob_transfer_limits_for_testing(std::optional<kelvo_core::api::BlobTransferOptions> limits);
#endif

}  // namespace kelvo_desktop::attachments

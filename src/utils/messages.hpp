// Every text the service shows to clients or writes to its log, verbatim, in one place.
#pragma once

namespace utils::msg {

// Replies shared by several endpoint groups.
inline constexpr char kOk[] = "ok";
inline constexpr char kBadRequest[] = "参数错误";
inline constexpr char kTooManyRequests[] = "请求次数过多，请稍后再试";
inline constexpr char kDbUnavailable[] = "数据库暂时无法访问，请稍后再试";
inline constexpr char kUnauthorized[] = "未授权或授权校验失败";
inline constexpr char kFileNotFound[] = "文件不存在";
inline constexpr char kNotFoundPage[] = "404 page not found";

// Start-up and settings log lines.
inline constexpr char kDbOpenFailed[] = "数据库连接失败:";
// Ends in a colon without a placeholder, so a cause has to be appended after it; formatting would
// not insert one.
inline constexpr char kMigrateFailed[] = "数据表迁移失败:";
inline constexpr char kConfigLoaded[] = "配置加载完成";
inline constexpr char kBannerRule[] = "==============================";
inline constexpr char kBannerTitle[] = "Tavlo 文件快传 启动成功";
inline constexpr char kBannerListen[] = "服务监听地址：0.0.0.0{}";
inline constexpr char kBannerListenOn[] = "服务监听地址：{}{}";
inline constexpr char kListenInvalid[] =
    "QUILLET_LISTEN must be host:port, :port or [address]:port, not {}";
// Placeholders fill by position: the port first, then the cause.
inline constexpr char kListenFailed[] = "服务启动失败，端口{}被占用：{}";
inline constexpr char kInitialPasswordCreated[] = "已生成初始管理员密码，保存在 {}";
inline constexpr char kInitialPasswordFile[] = "初始管理员密码保存在 {}";
// The path is spelled out here rather than filled in, so moving the password file means editing
// this text too.
inline constexpr char kInitialPasswordShared[] =
    "初始管理员密码保存在共享数据库中，由首个启动的实例写入它的 ./data/initial_admin_password";

// Sharing core: codes, expiry, storage, tokens and the public share endpoints.
inline constexpr char kRandomCodeFailed[] = "取件码生成失败，请稍后重试";
inline constexpr char kTextTooLong[] = "内容过多,建议采用文件形式";
// The seven days are part of the text, so a different limit has to be changed here as well.
inline constexpr char kExpireTooLong[] = "限制最长时间为 7天，可换用其他方式";
inline constexpr char kFileTooLarge[] = "大小超过限制,最大为{:.2f} MB";
inline constexpr char kExpireStyleInvalid[] = "过期时间类型错误";
inline constexpr char kBundleTooManyFiles[] = "文件数量超过限制，最多 {} 个";
inline constexpr char kBundleTooLarge[] = "文件总大小超过限制，最大为 {:.2f} MB";
inline constexpr char kCodeExists[] = "code已存在";
// The sender's own management of a share.
inline constexpr char kManageTokenInvalid[] = "管理令牌无效";
// Counted in seconds, unlike the limit in days above: seven days would read 604800.
inline constexpr char kManageExpireTooLong[] = "超过最长保存时间（{} 秒）";
// Refuses permanent storage for a share with a numeric code; GetRandomNum has just 90000 of those
// to give.
inline constexpr char kManageForeverNumeric[] = "数字取件码的分享不能设为永久保存";
inline constexpr char kManageRevoked[] = "分享已撤回";
inline constexpr char kNoFilePart[] = "未找到文件";
inline constexpr char kFileReadFailed[] = "文件读取失败";
inline constexpr char kInternalError[] = "服务器内部错误，请稍后再试";
inline constexpr char kDownloadAuthFailed[] = "下载鉴权失败";
inline constexpr char kGuestUploadClosed[] = "本站未开启游客上传，如需上传请先登录后台";
// VerifyToken's answer when the text does not split into exactly three parts at its dots.
inline constexpr char kTokenMalformed[] = "无效的token格式";
inline constexpr char kTokenBadSignature[] = "无效的签名";
// Filled with the base64url decoder's own message; by then the signature has already matched.
inline constexpr char kTokenPayloadDecode[] = "解码payload失败: {}";
// Takes either the JSON parser's exception text or, for valid JSON of another type, a fixed
// English phrase.
inline constexpr char kTokenPayloadParse[] = "解析payload失败: {}";
// Also the answer when the token's generation is missing or no longer current, so this text alone
// does not tell which check failed.
inline constexpr char kTokenExpired[] = "token已过期";
inline constexpr char kServerSecretFailed[] = "服务密钥读取失败: {}";

// Share passwords: set by the sender, asked of the receiver.
inline constexpr char kSharePasswordRequired[] = "需要提取密码";
inline constexpr char kSharePasswordWrong[] = "提取密码错误";
inline constexpr char kSharePasswordLocked[] = "提取密码错误次数过多，请稍后再试";
inline constexpr char kSharePasswordTooShort[] = "提取密码至少 {} 个字符";
inline constexpr char kSharePasswordMandatory[] = "本站要求为分享设置提取密码";
inline constexpr char kSharePasswordHashFailed[] = "提取密码处理失败";
// End-to-end shares: the receiver proves the words without sending them.
inline constexpr char kE2eWordsRequired[] = "需要端到端加密口令";
inline constexpr char kE2eWordsWrong[] = "端到端加密口令错误";

// Administration: login, settings, share and local-folder management.
inline constexpr char kPasswordWrong[] = "密码错误";
inline constexpr char kAdminPasswordEmpty[] = "管理员密码不能为空";
inline constexpr char kCurrentPasswordWrong[] = "当前密码错误";
inline constexpr char kThemeUnknown[] = "主题不存在，只能从 themes 目录中选择";
// Tells the user that just a scheme, a host and an optional port are accepted, while the webhook
// text below asks for any http(s) address.
inline constexpr char kS3EndpointInvalid[] = "S3 地址无效，只能是 http(s)://主机[:端口]";
inline constexpr char kWebhookUrlInvalid[] = "Webhook 地址无效，只能是 http(s) 地址";
inline constexpr char kUpdated[] = "更新成功";
inline constexpr char kDeleted[] = "删除成功";

// Chunked uploads: sessions, chunks and their endpoints.
inline constexpr char kChunkParamsInvalid[] = "分片参数无效";
// A plain placeholder prints the number as it comes, so 100 reads "100 MB", where the .2f texts
// above would show 100.00.
inline constexpr char kChunkFileTooLarge[] = "文件大小超过限制，最大为 {} MB";
inline constexpr char kUploadSessionNotFound[] = "上传会话不存在";
inline constexpr char kChunkIndexInvalid[] = "无效的分片索引";
// The declared maximum goes first and the received size second. Swapped numbers would still
// format, but the message would mislead. The text names no unit.
inline constexpr char kChunkTooLarge[] = "分片大小超过声明值: 最大 {}, 实际 {}";
// Speaks of the running total across chunks; kChunkActualTooLarge below speaks of the size really
// uploaded.
inline constexpr char kChunkTotalTooLarge[] = "累计上传大小超过限制，最大为 {} MB";
inline constexpr char kChunkSaveFailed[] = "分片保存失败";
inline constexpr char kChunkRowInsertFailed[] = "写入分片数据库记录失败";
inline constexpr char kChunkRowUpdateFailed[] = "更新分片数据库记录失败";
inline constexpr char kChunksIncomplete[] = "分片不完整";
inline constexpr char kChunkActualTooLarge[] = "实际上传大小超过限制，最大为 {} MB";
inline constexpr char kMergeFailed[] = "文件合并失败";
inline constexpr char kChunkPartMissing[] = "未找到分片文件";
inline constexpr char kChunkReadFailed[] = "分片读取失败";
inline constexpr char kUploadCancelled[] = "上传已取消";

// Themes: extraction log lines, front page and assets.
inline constexpr char kThemesExist[] = "themes 目录已存在，跳过解压";
inline constexpr char kThemesExtracting[] = "正在解压 themes 资源到当前目录...";
inline constexpr char kThemesExtractFailed[] = "解压 themes 失败: {}";
inline constexpr char kThemesExtracted[] = "themes 解压完成";
inline constexpr char kPageLoadFailed[] = "页面加载失败";
// The newline belongs to the text, the only one here that ends in one, so a writer should not add
// another.
inline constexpr char kInvalidUrlPath[] = "invalid URL path\n";
inline constexpr char kStaticForbidden[] = "403 Forbidden";
inline constexpr char kStaticServerError[] = "500 Internal Server Error";

// Cleanup passes' log lines.
inline constexpr char kCleanExpiredStart[] = "开始清理过期文件...";
// The share's code comes first and the cause second; the upload variant below keeps the same order
// with its upload_id.
inline constexpr char kCleanExpiredFailed[] = "清理文件异常 code={}: {}";
inline constexpr char kCleanExpiredDone[] = "过期文件清理完成，清理了 {} 个文件";
inline constexpr char kCleanUploadsStart[] = "开始清理未完成的分片上传...";
inline constexpr char kCleanUploadRemoved[] = "已清理过期上传会话 upload_id={}";
inline constexpr char kCleanUploadFailed[] = "清理上传会话异常 upload_id={}: {}";
inline constexpr char kCleanUploadsDone[] = "未完成分片上传清理完成";

}  // namespace utils::msg

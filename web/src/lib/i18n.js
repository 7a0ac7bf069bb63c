// Interface texts of both locales. The Chinese system messages are used verbatim.

export const LOCALES = ['zh-CN', 'en-US'];

export function pickLocale(stored, browserLanguage) {
  if (LOCALES.includes(stored)) return stored;
  return String(browserLanguage || '').toLowerCase().startsWith('zh') ? 'zh-CN' : 'en-US';
}

export const messages = {
  'zh-CN': {
    skip: '跳到主要内容',
    pickUp: '取件', send: '发送', admin: '管理',
    display: '显示设置', language: '语言', appearance: '外观',
    light: '浅色', dark: '深色', system: '跟随系统',
    close: '关闭', cancel: '取消', save: '保存', loading: '加载中…',
    // Retrieve
    retrieveTitle: '取件', codeLabel: '取件码', codeHint: '输满5位自动取件',
    abc: 'ABC', digits: '123', keyboardLetters: '切换到字母键盘', keyboardDigits: '切换到数字键盘',
    enterCode: '请输入5位取件码', retrieved: '文件获取成功',
    tryAgainIn: '{time}后可再次尝试', tryAgainNow: '现在可以再次尝试',
    notFoundCode: '没有取件码为{code}的分享，请核对后再试', lockedWait: '取件暂时受限，请等倒计时结束',
    download: '下载', openDownload: '打开下载链接', qr: '二维码', showQr: '显示二维码',
    copyText: '复制文本', saveTxt: '保存为 .txt', textCopied: '文本已复制', copyFailed: '未能自动复制，请手动复制',
    pickedUpHere: '本页取到的分享', pickedUpEmpty: '这里记录本页取到的分享，关闭页面后清空。',
    open: '打开', copy: '复制', copyLinkOf: '复制 {code} 的链接', qrOf: '{code} 的二维码', openOf: '打开 {code}',
    linkCopiedShort: '已复制', time: '时间', name: '名称', size: '大小', code: '取件码',
    textShare: '文本',
    // Send
    sendTitle: '发送', modeText: '文本', modeFile: '文件', modeLabel: '发送内容',
    dropZone: '拖入文件或文件夹、点击选择，或直接粘贴', upTo: '最大{size}', dropOverlay: '松开即可发送',
    removeFile: '移除文件', emptyFile: '不能发送空文件', textLabel: '文本内容', markdownHint: '支持 Markdown',
    chars: '{n}字', keepsFor: '有效期', expireValue: '数值', expireStyle: '单位',
    style_day: '天', style_hour: '小时', style_minute: '分钟', style_count: '次', style_forever: '永久',
    atMost: '最长{limit}', sendButton: '发送', sendShortcut: 'Ctrl/⌘ + Enter 发送',
    guestClosed: '游客上传功能已关闭', tooLarge: '文件大小超过限制 ({size})', tooLong: '过期时间不能超过{days}天',
    valueMin: '请输入不小于1的整数', emptyText: '请输入要发送的文本', noFile: '请选择要发送的文件',
    sentOk: '文件发送成功！取件码：{code}', preparing: '准备中…', piece: '第{n}片，共{total}片',
    finishing: '即将完成…', resuming: '继续上传：已保存{n}/{total}片', progressOf: '{pct}% · {sent}/{total} {unit}',
    sendFailed: '发送失败：', resumeHint: '点击“发送”继续上传', leaveWarning: '正在发送，确定离开吗？',
    announceStarted: '开始发送', announceDone: '发送完成',
    // Result
    sentTitle: '已发送，取件码', pickupLink: '取件链接', copyLink: '复制链接', copyCode: '复制取件码',
    linkCopied: '链接已复制', linkCopyFailed: '未能自动复制，请手动复制下方链接', codeCopied: '取件码已复制',
    sendAnother: '再发一个', sentHere: '本浏览器发送的分享', sentEmpty: '在这个浏览器里发送的分享会记在这里，直到过期或被移除。',
    expiresIn_day: '{n}天', expiresIn_hour: '{n}小时', expiresIn_minute: '{n}分钟', expiresIn_count: '可取{n}次',
    expiresIn_forever: '永久有效', date: '日期', expiry: '有效期',
    // Login
    loginTitle: '管理员登录', password: '密码', showPassword: '显示密码', hidePassword: '隐藏密码',
    signIn: '登录', passwordShort: '密码长度至少为6位', passwordEmpty: '无效的密码',
    noToken: '登录失败：未获取到有效令牌', signInAgain: '请重新登录',
    // Admin
    dashboard: '仪表盘', shares: '分享管理', settings: '系统设置', backToSite: '返回首页', signOut: '退出登录',
    more: '更多', adminMenu: '管理菜单',
    statShares: '分享总数', statStorage: '已用存储', statToday: '今天', statYesterday: '昨天',
    countSize: '{count}个 · {size}', runningFor: '已运行{days}天{hours}小时',
    searchByName: '按名称搜索', clearSearch: '清除搜索', colCode: '取件码', colName: '名称', colSize: '大小（MB）',
    colText: '文本', colExpires: '过期时间', forever: '永久', actions: '操作',
    edit: '编辑', delete: '删除', editShare: '编辑分享 {code}', deleteShare: '删除分享 {code}',
    totalShares: '共{n}个分享', prevPage: '上一页', nextPage: '下一页', pageN: '第{n}页', noShares: '没有分享',
    editTitle: '编辑分享', fieldCode: '取件码', fieldPrefix: '名称', fieldSuffix: '扩展名',
    fieldExpiresAt: '过期时间', fieldExpiredCount: '剩余次数', expiredCountHint: '-1表示不限次数；0表示不修改',
    expiresAtHint: '留空表示不修改', saved: '已保存', deleted: '已删除',
    deleteConfirm: '删除 {name}（取件码 {code}）？此操作不可撤销。',
    cardSite: '网站', cardUploads: '上传', cardSecurity: '安全', cardLook: '外观', cardOther: '其他已存设置', cardNetwork: '网络',
    set_name: '网站名称', set_description: '网站描述', set_keywords: '关键词', set_notify_title: '通知标题',
    set_notify_content: '通知内容', set_page_explain: '页脚说明', set_robotsText: 'robots.txt 内容',
    set_openUpload: '允许游客上传', set_enableChunk: '分片上传', set_uploadSize: '大小上限',
    set_max_save_seconds: '最长有效期', zeroMeansWeek: '0表示7天', set_expireStyle: '有效期方式',
    defaultStyle: '默认', set_admin_token: '管理员密码',
    adminTokenHint: '修改后，已发出的下载链接和其他已登录的会话都会失效', passwordUnchanged: '留空则不修改', textFrameTitle: '分享的文本',
    set_current_password: '当前密码', currentPasswordHint: '修改管理员密码需先输入当前密码', set_themesSelect: '主题', set_background: '背景图片地址',
    set_opacity: '背景遮罩不透明度', set_showAdminAddr: '显示管理入口',
    unit_seconds: '秒', unit_minutes: '分钟', unit_hours: '小时', unit_days: '天',
    unsaved: '有未保存的修改', discard: '放弃', saveSettings: '保存设置', settingsSaved: '设置已保存',
    // Added views and controls
    preview: '预览', previewFailed: '无法预览：{reason}', previewTooLarge: '文件超过25MB，不能预览',
    previewTextTooLarge: '文本文件超过1MB，不能预览', previewNetwork: '下载中断',
    raw: '原文', formatted: '排版', showAll: '显示全部', rawCapped: '只显示了前{n}个字符',
    remoteImagesHidden: '这段文本引用了其他网站的{n}张图片，未加载', showRemoteImages: '显示其他网站的图片',
    cancelSend: '取消', pauseSend: '暂停', resumeSend: '继续', sendCancelled: '已取消发送', paused: '已暂停',
    speedLeft: '{speed}/秒 · 剩余{left}',
    guestClosedNote: '本站未开放游客上传。管理员登录后可以发送。', signInToSend: '管理员登录',
    shareLink: '分享…', forget: '从列表移除', forgetOf: '从列表移除{code}', until: '至{date}',
    openShare: '打开', pickupsLeft: '剩{n}次', leaveUnsaved: '有未保存的修改，确定离开吗？',
    set_trusted_proxies: '受信任的代理', trustedProxiesHint: '每行一个地址或网段（CIDR）。只有来自这些地址的请求，才采用下面请求头中的客户端地址。',
    set_client_ip_header: '客户端地址请求头', clientIpHeaderHint: '经过受信任代理的请求，从哪个请求头读取客户端地址。“自动”依次尝试 X-Forwarded-For 和 X-Real-IP；“不使用”只看连接地址。',
    ipHeader_auto: '自动', ipHeader_none: '不使用',
    sizeB: '{n} B',
    requestFailed: '请求失败',
    // Several files in one share
    bundleChooseFolder: '选择文件夹',
    bundleCount: '{n}个文件', bundleSummary: '{n}个文件 · {size}', bundleClear: '全部移除', bundleRemove: '移除 {name}',
    bundleFileOf: '第{n}个文件，共{total}个', bundleTooLarge: '{name}超过大小限制（{size}）', bundleEmptyFolder: '文件夹里没有文件',
    bundleDownloadAll: '全部下载（.zip）', bundleFiles: '分享中的文件', bundleDownloadOf: '下载 {name}', bundlePreviewOf: '预览 {name}',
    // Share passwords
    sharePassword: '提取密码', sharePasswordOptional: '提取密码（可选）', sharePasswordRequired: '本站要求为分享设置提取密码',
    sharePasswordMin: '至少{n}个字符', sharePasswordAsk: '分享{code}需要提取密码', sharePasswordOpen: '取件',
    passwordBadge: '有密码', lockedBadge: '已锁定', fieldNewPassword: '新提取密码', newPasswordHint: '留空则不变',
    removePassword: '移除提取密码', liftLock: '解除锁定', e2eBadge: '已加密',
    // Pickups, transport failures and plain words
    queuedCode: '倒计时结束后自动打开{code}', invalidCodeOf: '取件码{code}无效', retrieveFailedOf: '未能取出{code}，请稍后重试：',
    networkError: '连不上服务器，请检查网络后重试', timeoutError: '服务器没有及时回应，请稍后重试',
    colon: '：', amount_seconds: '{n}秒', amount_minutes: '{n}分钟', amount_hours: '{n}小时', amount_days: '{n}天',
    expiryIs: '有效期：{value}', expandText: '展开全文', collapseText: '收起', textOf: '{code} 的文本',
    folder: '服务器文件夹', folderHint: '放在服务器 data/local 文件夹里的文件。分享时复制一份，原文件保留。',
    folderEmpty: '文件夹里还没有文件。', colModified: '修改时间', shareFile: '分享', shareFileOf: '分享 {name}',
    deleteFileOf: '删除 {name}', deleteFileConfirm: '从服务器文件夹删除 {name}？此操作不可撤销。', sharedAs: '已分享，取件码：{code}',
    nameEmpty: '请填写网站名称', proxyInvalid: '“{entry}”不是地址或网段（CIDR）',
  },
  'en-US': {
    skip: 'Skip to content',
    pickUp: 'Pick up', send: 'Send', admin: 'Admin',
    display: 'Display settings', language: 'Language', appearance: 'Appearance',
    light: 'Light', dark: 'Dark', system: 'System',
    close: 'Close', cancel: 'Cancel', save: 'Save', loading: 'Loading…',
    retrieveTitle: 'Pick up', codeLabel: 'Pickup code', codeHint: 'Opens by itself at the fifth character',
    abc: 'ABC', digits: '123', keyboardLetters: 'Switch to the letter keyboard', keyboardDigits: 'Switch to the number pad',
    enterCode: 'Enter the 5-character code', retrieved: 'Share opened',
    tryAgainIn: 'You can try again in {time}', tryAgainNow: 'You can try again now',
    notFoundCode: 'No share has the code {code} — check it', lockedWait: 'Pickups from here are paused for a moment',
    download: 'Download', openDownload: 'Open download', qr: 'QR', showQr: 'Show QR code',
    copyText: 'Copy text', saveTxt: 'Save as .txt', textCopied: 'Text copied', copyFailed: "Couldn't copy — copy it by hand",
    pickedUpHere: 'Picked up on this page', pickedUpEmpty: 'Shares you pick up here are listed until the page closes.',
    open: 'Open', copy: 'Copy', copyLinkOf: 'Copy link of {code}', qrOf: 'QR code of {code}', openOf: 'Open {code}',
    linkCopiedShort: 'Copied', time: 'Time', name: 'Name', size: 'Size', code: 'Code',
    textShare: 'Text',
    sendTitle: 'Send', modeText: 'Text', modeFile: 'File', modeLabel: 'What to send',
    dropZone: 'Drop files or a folder here, click to choose, or paste', upTo: 'Up to {size}', dropOverlay: 'Drop to send',
    removeFile: 'Remove file', emptyFile: "That file is empty, so there's nothing to send", textLabel: 'Text',
    markdownHint: 'Markdown works here', chars: '{n} characters', keepsFor: 'Keeps for', expireValue: 'Amount',
    expireStyle: 'Unit',
    style_day: 'days', style_hour: 'hours', style_minute: 'minutes', style_count: 'pickups', style_forever: 'forever',
    atMost: 'At most {limit}', sendButton: 'Send', sendShortcut: 'Ctrl/⌘ + Enter sends',
    guestClosed: 'Guest uploads are turned off', tooLarge: 'The file is over the size limit ({size})',
    tooLong: "Shares can't keep longer than {days} day{s:days}", valueMin: 'Enter a whole number of 1 or more',
    emptyText: 'Type the text to send', noFile: 'Choose a file to send',
    sentOk: 'Sent! Pickup code: {code}', preparing: 'Preparing…', piece: 'piece {n} of {total}',
    finishing: 'Finishing…', resuming: 'Resuming: {n} of {total} pieces already stored',
    progressOf: '{pct}% · {sent} of {total} {unit}', sendFailed: "Couldn't send: ",
    resumeHint: 'Press Send to continue', leaveWarning: 'A send is in progress. Leave anyway?',
    announceStarted: 'Sending started', announceDone: 'Send finished',
    sentTitle: 'Sent. Pickup code', pickupLink: 'Pickup link', copyLink: 'Copy link', copyCode: 'Copy code',
    linkCopied: 'Link copied', linkCopyFailed: "Couldn't copy — copy the link below", codeCopied: 'Code copied',
    sendAnother: 'Send another', sentHere: 'Sent from this browser', sentEmpty: 'Shares you send from this browser are listed here until they expire or you remove them.',
    expiresIn_day: '{n} day{s}', expiresIn_hour: '{n} hour{s}', expiresIn_minute: '{n} minute{s}',
    expiresIn_count: '{n} pickup{s}', expiresIn_forever: 'forever', date: 'Date', expiry: 'Keeps for',
    loginTitle: 'Admin sign-in', password: 'Password', showPassword: 'Show password', hidePassword: 'Hide password',
    signIn: 'Sign in', passwordShort: 'The password must have at least 6 characters', passwordEmpty: 'Enter the password',
    noToken: "Sign-in failed: the server sent no session token", signInAgain: 'Please sign in again',
    dashboard: 'Dashboard', shares: 'Shares', settings: 'Settings', backToSite: 'Back to site', signOut: 'Sign out',
    more: 'More', adminMenu: 'Admin menu',
    statShares: 'Shares', statStorage: 'Storage used', statToday: 'Today', statYesterday: 'Yesterday',
    countSize: '{count} · {size}', runningFor: 'Running for {days} day{s:days} {hours} hour{s:hours}',
    searchByName: 'Search by name', clearSearch: 'Clear search', colCode: 'Code', colName: 'Name', colSize: 'Size (MB)',
    colText: 'Text', colExpires: 'Expires', forever: 'forever', actions: 'Actions',
    edit: 'Edit', delete: 'Delete', editShare: 'Edit share {code}', deleteShare: 'Delete share {code}',
    totalShares: '{n} share{s}', prevPage: 'Previous page', nextPage: 'Next page', pageN: 'Page {n}', noShares: 'No shares',
    editTitle: 'Edit share', fieldCode: 'Code', fieldPrefix: 'Name', fieldSuffix: 'Extension',
    fieldExpiresAt: 'Expires at', fieldExpiredCount: 'Pickups left', expiredCountHint: '-1 means no limit; 0 leaves it as it is',
    expiresAtHint: 'Leave empty to keep it as it is', saved: 'Saved', deleted: 'Deleted',
    deleteConfirm: "Delete {name} (code {code})? This can't be undone.",
    cardSite: 'Site', cardUploads: 'Uploads', cardSecurity: 'Security', cardLook: 'Look', cardOther: 'Other stored settings', cardNetwork: 'Network',
    set_name: 'Name', set_description: 'Description', set_keywords: 'Keywords', set_notify_title: 'Notice title',
    set_notify_content: 'Notice text', set_page_explain: 'Explain text', set_robotsText: 'Robots text',
    set_openUpload: 'Guests may upload', set_enableChunk: 'Chunked uploads', set_uploadSize: 'Size limit',
    set_max_save_seconds: 'Longest life', zeroMeansWeek: '0 means 7 days', set_expireStyle: 'Expiry styles',
    defaultStyle: 'default', set_admin_token: 'Admin password',
    adminTokenHint: 'Changing it also stops download links already handed out and signs out every other session',
    passwordUnchanged: 'Leave empty to keep it', textFrameTitle: 'Shared text', set_current_password: 'Current password',
    currentPasswordHint: 'Needed to change the admin password', set_themesSelect: 'Theme',
    set_background: 'Background image address', set_opacity: 'Veil opacity', set_showAdminAddr: 'Show admin address',
    unit_seconds: 'seconds', unit_minutes: 'minutes', unit_hours: 'hours', unit_days: 'days',
    unsaved: 'Unsaved changes', discard: 'Discard', saveSettings: 'Save settings', settingsSaved: 'Settings saved',
    preview: 'Preview', previewFailed: "Couldn't preview: {reason}", previewTooLarge: 'the file is over 25 MB',
    previewTextTooLarge: 'text files over 1 MB are not previewed', previewNetwork: 'the download was cut off',
    raw: 'Raw', formatted: 'Formatted', showAll: 'Show all', rawCapped: 'Showing the first {n} characters',
    remoteImagesHidden: '{n} image{s} from other sites not loaded', showRemoteImages: 'Show images from other sites',
    cancelSend: 'Cancel', pauseSend: 'Pause', resumeSend: 'Resume', sendCancelled: 'Send cancelled', paused: 'Paused',
    speedLeft: '{speed}/s · {left} left',
    guestClosedNote: 'Guest uploads are off on this site. Sign in as the administrator to send.', signInToSend: 'Admin sign-in',
    shareLink: 'Share…', forget: 'Remove from this list', forgetOf: 'Remove {code} from this list', until: 'until {date}',
    openShare: 'Open', pickupsLeft: '{n} left', leaveUnsaved: 'You have unsaved changes. Leave anyway?',
    set_trusted_proxies: 'Trusted proxies', trustedProxiesHint: 'One address or CIDR range per line. Only requests from these addresses may name the client address in the header below.',
    set_client_ip_header: 'Client address header', clientIpHeaderHint: 'Where requests through a trusted proxy carry the client address. Automatic tries X-Forwarded-For, then X-Real-IP; None uses the connection address only.',
    ipHeader_auto: 'Automatic', ipHeader_none: 'None',
    sizeB: '{n} B',
    requestFailed: 'Request failed',
    // Several files in one share
    bundleChooseFolder: 'Choose a folder',
    bundleCount: '{n} file{s}', bundleSummary: '{n} file{s} · {size}', bundleClear: 'Remove all', bundleRemove: 'Remove {name}',
    bundleFileOf: 'file {n} of {total}', bundleTooLarge: '{name} is over the size limit ({size})', bundleEmptyFolder: 'The folder holds no files',
    bundleDownloadAll: 'Download all (.zip)', bundleFiles: 'Files in this share', bundleDownloadOf: 'Download {name}', bundlePreviewOf: 'Preview {name}',
    // Share passwords
    sharePassword: 'Password', sharePasswordOptional: 'Password (optional)', sharePasswordRequired: 'This site needs a password on every share',
    sharePasswordMin: 'At least {n} characters', sharePasswordAsk: 'Share {code} needs a password', sharePasswordOpen: 'Pick up',
    passwordBadge: 'Password', lockedBadge: 'Locked', fieldNewPassword: 'New password', newPasswordHint: 'Leave empty to keep it',
    removePassword: 'Remove the password', liftLock: 'Lift the lock', e2eBadge: 'encrypted',
    // Pickups, transport failures and plain words
    queuedCode: '{code} opens when the countdown ends', invalidCodeOf: "The code {code} didn't match a share",
    retrieveFailedOf: "Couldn't pick up {code} — try again later: ",
    networkError: "Couldn't reach the server — check the connection and try again",
    timeoutError: "The server didn't answer in time — try again later",
    colon: ': ', amount_seconds: '{n} second{s}', amount_minutes: '{n} minute{s}', amount_hours: '{n} hour{s}', amount_days: '{n} day{s}',
    expiryIs: 'Keeps for: {value}', expandText: 'Expand', collapseText: 'Collapse', textOf: 'Text of {code}',
    folder: 'Server folder', folderHint: "Files placed in the server's data/local folder. Sharing one stores a copy and leaves the file in place.",
    folderEmpty: 'The folder holds no files yet.', colModified: 'Modified', shareFile: 'Share', shareFileOf: 'Share {name}',
    deleteFileOf: 'Delete {name}', deleteFileConfirm: "Delete {name} from the server folder? This can't be undone.", sharedAs: 'Shared. Pickup code: {code}',
    nameEmpty: 'Enter the site name', proxyInvalid: '“{entry}” is not an address or a CIDR range',
  },
};

// The server's fixed texts in English, keyed by the exact text it sends. Texts with a figure in
// them are matched by pattern below. Anything else is shown as it came.
const SERVER_EN = {
  '文件不存在': "The share doesn't exist, or it has expired",
  '参数错误': 'The request was malformed',
  '请求次数过多，请稍后再试': 'Too many requests — try again later',
  '数据库暂时无法访问，请稍后再试': "The service can't reach its database just now — try again later",
  '限制最长时间为 7天，可换用其他方式': "That's longer than shares may keep — choose a shorter time, or pickups",
  '内容过多,建议采用文件形式': 'The text is too long — send it as a file',
  '过期时间类型错误': "This site doesn't offer that kind of expiry",
  'code已存在': 'Another share already has that code',
  '上传会话不存在': 'The upload was not found — send the file again',
  '无效的分片索引': 'The server refused a piece of the upload',
  '分片不完整': 'Some pieces of the upload are missing — press Send to continue',
  '本站未开启游客上传，如需上传请先登录后台': 'Guest uploads are off on this site — sign in as the administrator to send',
  '游客上传功能已关闭': 'Guest uploads are turned off',
  '未授权或授权校验失败': 'Not signed in, or the session has ended',
  '未找到分片文件': 'The piece of the upload was missing from the request',
  '分片读取失败': "The server couldn't read a piece of the upload",
  '上传已取消': 'Upload cancelled',
  '未找到文件': 'The request carried no file',
  '文件读取失败': "The server couldn't read the file",
  '服务器内部错误，请稍后再试': 'Something went wrong on the server — try again later',
  '分片保存失败': "The server couldn't store a piece of the upload",
  '下载鉴权失败': 'The download link is not valid',
  '页面加载失败': "The page couldn't load",
  '更新成功': 'Saved',
  '密码错误': 'Wrong password',
  '管理员密码不能为空': "The admin password can't be empty",
  '当前密码错误': 'The current password is wrong',
  '主题不存在，只能从 themes 目录中选择': 'That theme does not exist: choose one from the themes folder',
  'S3 地址无效，只能是 http(s)://主机[:端口]': 'The S3 address is invalid: it can only be http(s)://host[:port]',
  '删除成功': 'Deleted',
  '文件获取成功': 'Share opened',
  '无效的取件码': "That code didn't match a share",
  // Share passwords
  '需要提取密码': 'This share needs a password',
  '提取密码错误': 'Wrong password for this share',
  '提取密码错误次数过多，请稍后再试': 'Too many wrong passwords for this share — try again later',
  '本站要求为分享设置提取密码': 'This site needs a password on every share',
  '提取密码处理失败': "The password couldn't be processed",
  // End-to-end shares
  '需要端到端加密口令': 'This share is end-to-end encrypted and needs its words',
  '端到端加密口令错误': 'Wrong words for this share',
};

const SERVER_EN_PATTERNS = [
  [/^大小超过限制,最大为([\d.]+) MB$/, (m) => `The file is over the size limit of ${m[1]} MB`],
  [/^文件大小超过限制，最大为 ([\d.]+) MB$/, (m) => `The file is over the size limit of ${m[1]} MB`],
  [/^累计上传大小超过限制，最大为 ([\d.]+) MB$/, (m) => `The upload is over the size limit of ${m[1]} MB`],
  [/^文件数量超过限制，最多 (\d+) 个$/, (m) => `A share can hold at most ${m[1]} files`],
  [/^文件总大小超过限制，最大为 ([\d.]+) MB$/, (m) => `The files together are over the limit of ${m[1]} MB`],
  [/^实际上传大小超过限制，最大为 ([\d.]+) MB$/, (m) => `The upload is over the size limit of ${m[1]} MB`],
  [/^分片大小超过声明值: 最大 (\d+), 实际 (\d+)$/, (m) => `A piece of the upload is larger than announced (${m[2]} bytes, at most ${m[1]})`],
  [/^上传会话不存在: (.*)$/s, () => 'The upload was not found — send the file again'],
  [/^文件合并失败: ?(.*)$/s, (m) => `The server couldn't join the pieces${m[1] ? `: ${m[1]}` : ''}`],
  [/^分片保存失败: (.*)$/s, (m) => `The server couldn't store a piece: ${m[1]}`],
  [/^提取密码至少 (\d+) 个字符$/, (m) => `The password needs at least ${m[1]} characters`],
];

// What a receiver learns of the share it picked up.
Object.assign(messages['zh-CN'], {
  pickup_last: '这是最后一次取件，请立即复制或保存', pickup_left: '还可取件{n}次', pickup_keptUntil: '保存至{date}',
});
Object.assign(messages['en-US'], {
  pickup_last: 'This was the last pickup — copy or save it now', pickup_left: '{n} more pickup{s}',
  pickup_keptUntil: 'Kept until {date}',
});

// The sender's management of a share: its live state in the sent list, Extend, Revoke, pickup alerts.
Object.assign(messages['zh-CN'], {
  manage_notPickedUp: '尚未取件', manage_pickedUp: '已取件{n}次', manage_pickupsLeft: '剩{n}次取件',
  manage_leftDays: '剩{d}天{h}小时', manage_leftDaysOnly: '剩{d}天', manage_leftHoursOnly: '剩{h}小时',
  manage_leftHours: '剩{h}小时{m}分钟', manage_leftMinutes: '剩{m}分钟', manage_untilLeft: '{until}（{left}）',
  manage_state_usedUp: '已取件，次数已用完', manage_state_expired: '已过期', manage_state_revoked: '已撤回',
  manage_state_gone: '已失效',
  manage_pickedUpNote: '{code} 已被取件',
  manage_extend: '延长', manage_extendOf: '延长 {code}',
  manage_extendHint: '延长时间后，到期前不限取件次数；增加次数后，从现在起保存1天。',
  manage_plus_hour: '+1小时', manage_plus_day: '+1天', manage_plus_pickups: '+{n}次取件',
  manage_noChoices: '本站的有效期设置不允许再延长。',
  manage_extended: '已延长至{date}', manage_extendedForever: '已改为永久保存',
  manage_revoke: '撤回', manage_revokeOf: '撤回 {code}',
  manage_revokeConfirm: '撤回{name}（取件码 {code}）？已发出的链接会立即失效，此操作不可撤销。',
  manage_alertsHint: '有人取件时可以通知你。', manage_alertsAsk: '开启取件通知', manage_alertsOn: '取件通知已开启。',
  manage_alertsStop: '关闭', manage_alertsBlocked: '浏览器已禁止本站的通知，可在网站设置中允许。',
});
Object.assign(messages['en-US'], {
  manage_notPickedUp: 'Not picked up yet', manage_pickedUp: 'Picked up {n} time{s}', manage_pickupsLeft: '{n} pickup{s} left',
  manage_leftDays: '{d} d {h} h left', manage_leftDaysOnly: '{d} d left', manage_leftHoursOnly: '{h} h left',
  manage_leftHours: '{h} h {m} min left', manage_leftMinutes: '{m} min left', manage_untilLeft: '{until} ({left})',
  manage_state_usedUp: 'Picked up · no pickups left', manage_state_expired: 'Expired', manage_state_revoked: 'Revoked',
  manage_state_gone: 'No longer available',
  manage_pickedUpNote: '{code} was picked up',
  manage_extend: 'Extend', manage_extendOf: 'Extend {code}',
  manage_extendHint: 'More time lets it be picked up any number of times until then; more pickups keep it for a day from now.',
  manage_plus_hour: '+1 hour', manage_plus_day: '+1 day', manage_plus_pickups: '+{n} pickup{s}',
  manage_noChoices: "This site's expiry settings leave nothing to extend it by.",
  manage_extended: 'Now keeps until {date}', manage_extendedForever: 'Now keeps forever',
  manage_revoke: 'Revoke', manage_revokeOf: 'Revoke {code}',
  manage_revokeConfirm: "Revoke {name} (code {code})? Links already handed out stop working at once. This can't be undone.",
  manage_alertsHint: 'You can get a notification when someone picks up.', manage_alertsAsk: 'Turn on pickup alerts',
  manage_alertsOn: 'Pickup alerts are on.', manage_alertsStop: 'Turn off',
  manage_alertsBlocked: "Notifications are blocked for this site. You can allow them in the browser's site settings.",
});
Object.assign(SERVER_EN, {
  '管理令牌无效': "The share has ended, or this browser can't manage it any more",
  '数字取件码的分享不能设为永久保存': "A share with a numeric code can't be kept forever",
  '分享已撤回': 'Share revoked',
});
SERVER_EN_PATTERNS.push(
  [/^超过最长保存时间（(\d+) 秒）$/, (m) => `That's longer than shares may keep (at most ${m[1]} seconds)`],
);

// A server text in the page's language: Chinese pages show it as sent.
export function serverText(locale, text) {
  const raw = String(text ?? '');
  if (locale !== 'en-US') return raw;
  if (Object.hasOwn(SERVER_EN, raw)) return SERVER_EN[raw];
  for (const [pattern, make] of SERVER_EN_PATTERNS) {
    const m = raw.match(pattern);
    if (m) return make(m);
  }
  return raw;
}

export function translate(locale, key, params = {}) {
  const table = messages[locale] || messages['en-US'];
  const text = table[key] ?? messages['zh-CN'][key] ?? key;
  // {s} is the English plural ending for the count {n}; {s:days} the one for the count {days}.
  const all = { s: Number(params.n) === 1 ? '' : 's', ...params };
  return text.replace(/\{(\w+)(?::(\w+))?\}/g, (m, name, count) => {
    if (name === 's' && count) return count in all ? (Number(all[count]) === 1 ? '' : 's') : m;
    return name in all ? String(all[name]) : m;
  });
}

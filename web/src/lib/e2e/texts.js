// The end-to-end views' texts, added to the page's tables when those views load, so the first view
// does not carry them.
import { messages } from '../i18n.js';

Object.assign(messages['zh-CN'], {
  e2eSwitch: '端到端加密', e2eSwitchHint: '内容在本机加密后再上传，口令不经过服务器。取件需要取件码和口令。',
  e2eUnavailable: '此页面不是安全连接（HTTPS），浏览器不提供加密功能。',
  e2eDrawn: '随机词', e2eOwn: '自己的口令', e2eWordsLabel: '口令', e2eNewWords: '换一组',
  e2eOwnLabel: '你的口令', e2eOwnEmpty: '请输入口令',
  e2eStrength_weak: '强度：弱，再加几个词', e2eStrength_fair: '强度：一般', e2eStrength_strong: '强度：强',
  e2eWordsNote: '把取件码和口令告诉对方。口令丢了，谁也打不开这个分享。',
  e2eDeriving: '正在由口令生成密钥…', e2eSealing: '正在加密…',
  e2eSentWords: '口令', e2eLinkNote: '链接里含口令，拿到链接的人都能打开。',
  e2eAsk: '分享{code}已端到端加密，请输入口令', e2eOpen: '解密', e2eWordsEmpty: '请输入口令',
  e2eMemoryNote: '此浏览器会在内存中解密，最多{size}。', e2eStreamNote: '单个文件边解密边保存到下载；多个文件在内存中解密，最多{size}。',
  e2eTooLarge: '这个文件有{size}，超过此浏览器能在内存中解密的{limit}。请换用支持Service Worker的浏览器或命令行客户端。',
  e2eDecrypting: '正在解密… {pct}% · {sent}/{total} {unit}', e2eBroken: '解密失败：分享的内容被改动或不完整。没有保存任何内容。',
  e2eBadShare: '这个分享无法打开：服务器给出的参数不对。', e2eSaved: '已解密并保存到下载：{name}',
  e2eSave: '保存',
});
Object.assign(messages['en-US'], {
  e2eSwitch: 'End-to-end', e2eSwitchHint: 'Sealed on this device before upload; the words never reach the server. Picking up takes the code and the words.',
  e2eUnavailable: "This page isn't on a secure connection (HTTPS), so the browser offers no encryption here.",
  e2eDrawn: 'Random words', e2eOwn: 'Own passphrase', e2eWordsLabel: 'Words', e2eNewWords: 'New words',
  e2eOwnLabel: 'Your passphrase', e2eOwnEmpty: 'Enter a passphrase',
  e2eStrength_weak: 'Strength: weak — add a few words', e2eStrength_fair: 'Strength: fair', e2eStrength_strong: 'Strength: strong',
  e2eWordsNote: 'Give the receiver the code and the words. Without the words nobody can open the share.',
  e2eDeriving: 'Making the key from the words…', e2eSealing: 'Encrypting…',
  e2eSentWords: 'Words', e2eLinkNote: 'The link carries the words: anyone with it can open the share.',
  e2eAsk: 'Share {code} is end-to-end encrypted. Enter its words', e2eOpen: 'Decrypt', e2eWordsEmpty: 'Enter the words',
  e2eMemoryNote: 'This browser decrypts in memory, up to {size}.', e2eStreamNote: 'A single file goes to your downloads as it is decrypted; several are decrypted in memory, up to {size}.',
  e2eTooLarge: "This file is {size}, more than this browser can decrypt in memory ({limit}). Use a browser with service workers, or the command-line client.",
  e2eDecrypting: 'Decrypting… {pct}% · {sent} of {total} {unit}', e2eBroken: 'Decryption failed: the share was changed or is incomplete. Nothing was saved.',
  e2eBadShare: "This share can't be opened: the server answered wrong parameters.", e2eSaved: 'Decrypted and saved to downloads: {name}',
  e2eSave: 'Save',
});

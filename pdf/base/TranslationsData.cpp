// The viewer's interface texts: the English table (a text's position is its key) and the
// Simplified and Traditional Chinese blocks in the same order. An empty text in a block
// leaves the entry English. Generated from one list; the Traditional block went through
// OpenCC s2twp and was then reviewed by hand.
#include "pdf/base/TranslationsData.h"

// clang-format off
const char* const gEnglishTexts[kTranslationCount] = {
    "&About",
    "&Actual Size\tCtrl+1",
    "&Advanced Options...",
    "&All selected pages",
    "&Back\tAlt+Left Arrow",
    "&Book View\tCtrl+8",
    "&Close\tCtrl+W",
    "&Copy Selection",
    "&Copy Selection\tCtrl+C",
    "&Don't ask me again",
    "&Even pages only",
    "&Facing\tCtrl+7",
    "&File",
    "&Find what:",
    "&First Page\tHome",
    "&Fit pages to printable area",
    "&Go To",
    "&Go to page:",
    "&Help",
    "&Last Page\tEnd",
    "&Magnification:",
    "&Manual",
    "&Match case",
    "&Next Page\tRight Arrow",
    "&No",
    "&No, thanks",
    "&Odd pages only",
    "&Open Document",
    "&Open...\tCtrl+O",
    "&Options...",
    "&Password:",
    "&Pin Document",
    "&Previous Page\tLeft Arrow",
    "&Print...",
    "&Print...\tCtrl+P",
    "&Print... (denied)",
    "&Remember the password for this document",
    "&Remember these settings for each document",
    "&Remove Document",
    "&Save As...",
    "&Save As...\tCtrl+S",
    "&Settings",
    "&Shrink pages to printable area (if necessary)",
    "&Single Page\tCtrl+6",
    "&Skip this version",
    "&Use original page sizes",
    "&View",
    "&Yes",
    "&Zoom",
    "(of %d)",
    "(page %s)",
    "About TarvixPDF",
    "Add Favorite",
    "Add page %s to favorites",
    "Add page %s to favorites with (optional) name:",
    "Add to favorites",
    "Advanced",
    "All files",
    "All supported documents",
    "Application:",
    "Associate with PDF files?",
    "Attachment: %s",
    "Author:",
    "Automatic",
    "Automatically check for &updates",
    "Book View",
    "Show Sidebar\tF12",
    "Bookmark Shortcuts",
    "Bookmark shortcut to page %s of %s",
    "Bookmarks",
    "Signatures",
    "Bytes",
    "CHM documents",
    "Can't connect to the Internet (error %#x).",
    "Cancel",
    "Cannot print this file",
    "Cannot start inverse search command. Please check the command line in the settings.",
    "Change Language",
    "Check for &Updates",
    "Comic books",
    "Compatibility",
    "Continuous",
    "Continuous Book View",
    "Continuous Facing",
    "Contribute Translation",
    "Copy &Image",
    "Copy &Link Address",
    "Copy Co&mment",
    "Copying text was denied (copying as image only)",
    "Copyright:",
    "Could not obtain Printer properties",
    "Couldn't initialize printer",
    "Couldn't render the page",
    "Created:",
    "Current file",
    "Custom &Zoom...\tCtrl+Y",
    "Default &Layout:",
    "Default &Zoom:",
    "Default PDF reader can't be changed in portable mode",
    "Denied Permissions:",
    "DjVu documents",
    "Document Properties",
    "Download",
    "E&xit\tCtrl+Q",
    "EPUB ebooks",
    "Enter password",
    "Enter password for this document:",
    "Enter the command-line to invoke when you double-click on the PDF document:",
    "Error loading %s",
    "F&avorites",
    "F&orward\tAlt+Right Arrow",
    "F&ullscreen\tCtrl+L",
    "F&ullscreen\tCtrl+Shift+L",
    "Facing",
    "Failed to rename the file!",
    "Failed to save a file",
    "Fast Web View",
    "Favorites",
    "FictionBook documents",
    "File %s not found",
    "File Size:",
    "File:",
    "Fin&d...\tCtrl+F",
    "Find",
    "Find Next",
    "Find Previous",
    "Find:",
    "Fit &Content\tCtrl+3",
    "Fit &Page\tCtrl+0",
    "Fit &Width\tCtrl+2",
    "Fit Content",
    "Fit Page",
    "Fit Width",
    "Fit Width and Show Pages Continuously",
    "Fit a Single Page",
    "Fonts:",
    "Formatting the book... %d pages",
    "Found text at page %s",
    "Found text at page %s (again)",
    "Frequently Read",
    "GB",
    "Go to page",
    "Hide frequently read",
    "Hint: Use the F3 key for finding again",
    "Image files (*.%s)",
    "KB",
    "Loading file %s...",
    "MB",
    "Make PalisorPDF default application for PDF files?",
    "Make PalisorPDF my default PDF reader",
    "Man&ga Mode",
    "Match Case",
    "Mobi documents",
    "Modified:",
    "New version %s is available. Download new version?",
    "Next Page",
    "No matches were found",
    "No result found around line %u in file %s",
    "No synchronization file found",
    "No synchronization info at this position",
    "Number of Pages:",
    "OK",
    "Open",
    "Open &in PDF-XChange",
    "Open a document...",
    "Open in %s",
    "Open in &Adobe Reader",
    "Open in &Foxit Reader",
    "Open in &Microsoft HTML Help",
    "Open in &Microsoft XPS-Viewer",
    "P&roperties",
    "P&roperties\tCtrl+D",
    "PDF Document",
    "PDF Optimizations:",
    "PDF Producer:",
    "PDF Version:",
    "PDF documents",
    "Pa&ge...\tCtrl+G",
    "Page %s",
    "Page Size:",
    "Page number %u inexistant",
    "Page scaling",
    "Page:",
    "Please wait - rendering...",
    "Postscript documents",
    "Pr&esentation\tCtrl+L",
    "Previous Page",
    "Print",
    "Print as &image (requires more memory)",
    "Print range",
    "Printer with given name doesn't exist",
    "Printing in progress.",
    "Printing is still in progress. Abort and quit?",
    "Printing is still in progress. Abort and start over?",
    "Printing page %d of %d...",
    "Printing problem.",
    "Re&name...\tF2",
    "Remember &opened files",
    "Remove from favorites",
    "Remove page %s from favorites",
    "Rename To",
    "Replace document &colors with Windows color scheme",
    "Rotate &Left\tCtrl+Shift+-",
    "Rotate &Right\tCtrl+Shift++",
    "Rotate Left",
    "Rotate Right",
    "Save As",
    "Save S&hortcut...\tCtrl+Shift+S",
    "Searching %d of %d...",
    "Select &All",
    "Select &All\tCtrl+A",
    "Select content with Ctrl+left mouse button",
    "Send by &E-mail...",
    "Set inverse search command-line",
    "Show Sidebar",
    "Show &Toolbar",
    "Show &pages continuously",
    "Show Favorites",
    "Show frequently read",
    "Show the &sidebar when available",
    "Single Page",
    "The log file path:\n%s\n%s",
    "Source file %s has no synchronization point",
    "Subject:",
    "PalisorPDF Options",
    "PalisorPDF Update",
    "PalisorPDF detected a crash",
    "PalisorPDF is your default PDF reader",
    "PalisorPDF should now be your default PDF reader",
    "Synchronization file cannot be opened",
    "Tagged PDF",
    "Text documents",
    "Title:",
    "Unknown source file (%s)",
    "View",
    "Visit &Website",
    "Warning",
    "XPS documents",
    "You have the latest version.",
    "You have version %s",
    "Zoom",
    "Zoom In",
    "Zoom Out",
    "Zoom factor",
    "[Changes detected; refreshing] %s",
    "copying text",
    "printing document",
    "Enter password for USB key",
    "Sign File",
    "Setting",
    "Warning",
    "Signature is VALID, signed by %s.",
    "Signature Validation Status",
    "Signature Properties...",
    "Signature Properties",
    "Details",
    "Signed by:",
    "Show Certificate...",
    "Reason:",
    "Sign Date:",
    "Location:",
    "Validity Summary",
    "Contact Info:",
    "Not available",
    "Close",
    "Signature is INVALID.",
    "-The document has not been modified since this signature was applied.",
    "-There is an error in the document and the signature is at risk of being attacked.",
    "-The document has been altered or corrupted since the signature was applied.",
    "-The certificate has exceeded the time of validity.",
    "The document has not been modified since this signature was applied.",
    "There is an error in the document and the signature is at risk of being attacked.",
    "The document has been altered or corrupted since the signature was applied.",
    "The certificate has exceeded the time of validity.",
    "-The signer's identity is valid.",
    "The signer's identity is valid.",
    "-The signer's identity is unknown because it has not been included in your list of trusted identities and none of its parent certificates are trusted identities.",
    "The signer's identity is unknown because it has not been included in your list of trusted identities and none of its parent certificates are trusted identities.",
    "Signed by: %ws",
    "Unsigned Signature Field On Page %d",
    "Signature is valid:",
    "There is an error in the document:",
    "Signature is invalid:",
    "Signature Details...",
    "Sign Time: %ws",
    "Signature field on page %d",
    "Unsupported SubFilter Of Signature Field On Page %d",
    "Signature validity is UNKNOWN.",
    "-The subfilter of the signature is not supported.",
    "-The signer's identity has not yet been verified.",
    "Signature is not verified",
    "Signature is valid",
    "Unsigned signature field",
    "The certificate has exceeded the time of validity",
    "The signer's identity is unknown",
    "There is an error in the document and the signature is at risk of being attacked",
    "Unsupported subfilter of the signature",
    "Signature is invalid",
    "Signed and all signature are valid.",
    "At lease one signature field requires signing.",
    "At lease one signature requires validating.",
    "At least one signature has problems.",
    "At least one signature is invalid.",
    "Time Stamp",
    "Timestamp settings",
    "Server URL:",
    "Enable TimeStamp",
    "Please input TimeStamp service URL",
    "PIN:",
    "Login",
    "Signer:",
    "View Cert",
    "Appearance:",
    "Additional Signature Information",
    "Contact Info:",
    "I am the author of this document",
    "I have reviewed this document",
    "I prove the accuracy and authenticity of this document",
    "I sign this document indicate that I agree to the terms",
    "Sign Document",
    "Failed to load certificate from key",
    "TimeStamp Authority:",
    "Signature is timestamped.",
    "Signature date/time are from the clock on the signer's computer.",
    "Signature is timestamped but the timestamp could not be verified.",
    "Signature Appearance Setting",
    "Signature Appearance:",
    "Invisible",
    "Signer Custom Name",
    "Signer Certificate Subject",
    "Seal Image",
    "32-bit PKCS#11 Module Path:",
    "64-bit PKCS#11 Module Path:",
    "Browse...",
    "P11 module path is not exist",
    "Signature Appearance",
    "DLL files",
    "Certificate:",
    "Cert DN:",
    "Failed to load certificate",
    "Signing Tips",
    "Using your mouse, click and drag to draw the area where you would like the signature to appear. Once you finish dragging out the desired area, you will be taken to the next step of the siging process.",
    "Do not show this message again",
    "Signer Name:",
    "Invalid Signing area.",
    "Digitally signed by: ",
    "Date: ",
    "Please input signer's name",
    "Document uploading...",
    "Document uploading failed!",
    "Document uploading completed!",
    "Opening document in PalisorPDF...",
    "Document downloading failed!",
    "Clear",
    "Handwriting",
    "Remove Signature",
    "Confirm Removal",
    "Confirm Signing",
    "Delete",
    "Confirm Deletion",
    "Drag the seal to a suitable position, and right click to complete the signature",
    "Drag the seal to a suitable position",
    "Unsigned preview seal, right click to complete the signature",
    "Unsigned preview seal",
    "Printing failed: the print job could not be written (disk full or file size limit).",
    "Printing failed: the printer is no longer available.",
    "Printing failed: the document could not be printed.",
    "Some pages could not be printed as drawn and were printed as pictures: pages %s.",
    "Printing failed: page %d could not be printed, not even as a picture. Nothing was printed.",
    "Printing failed: the print job could not be started.",
    "More",
    "The print server said: %s",
};

// Splitting into one literal per code does not split the array: adjacent literals are joined into
// one run of ten bytes. The codes start at offsets 0, 3 and 6, so a walk that steps by length plus
// one lands on offset 9, where the terminator the compiler adds to the whole literal serves as the
// closing empty text. That is why no extra \0 is written after tw. English has a code but no block
// below, since gEnglishTexts already holds its texts. Another code means raising kLanguageCount
// and supplying a block of kTranslationCount entries.
const char gLanguageCodes[] = "en\0" "cn\0" "tw\0";

// Position alone ties an entry to gEnglishTexts, so a text added, removed or moved there must
// change likewise in both blocks, together with kTranslationCount. The compiler does not check
// this: leaving out the entry for Close would give it the text of Copy Selection and shift
// everything after it by one. A lone \0, as between 经常阅读 and 转到页, still fills a slot (GB), so walk
// the block by count, not up to the first empty text. Keep one literal per entry: \0 written
// directly before the 32 of the PKCS#11 entry would become the octal escape \032.
const char gTranslationsCn[] =
    "关于(&A)\0"
    "实际大小(&A)\tCtrl+1\0"
    "高级选项(&A)...\0"
    "所有选定页面(&A)\0"
    "后退(&B)\tAlt+Left Arrow\0"
    "书本视图(&B)\tCtrl+8\0"
    "关闭(&C)\tCtrl+W\0"
    "复制所选内容(&C)\0"
    "复制所选内容(&C)\tCtrl+C\0"
    "不再询问(&D)\0"
    "仅偶数页(&E)\0"
    "双页(&F)\tCtrl+7\0"
    "文件(&F)\0"
    "查找内容(&F):\0"
    "第一页(&F)\tHome\0"
    "页面适应可打印区域(&F)\0"
    "转到(&G)\0"
    "转到页(&G):\0"
    "帮助(&H)\0"
    "最后一页(&L)\tEnd\0"
    "缩放比例(&M):\0"
    "手动(&M)\0"
    "区分大小写(&M)\0"
    "下一页(&N)\tRight Arrow\0"
    "否(&N)\0"
    "不，谢谢(&N)\0"
    "仅奇数页(&O)\0"
    "打开文档(&O)\0"
    "打开(&O)...\tCtrl+O\0"
    "选项(&O)...\0"
    "密码(&P):\0"
    "固定文档(&P)\0"
    "上一页(&P)\tLeft Arrow\0"
    "打印(&P)...\0"
    "打印(&P)...\tCtrl+P\0"
    "打印(&P)... (已禁止)\0"
    "记住此文档的密码(&R)\0"
    "为每个文档记住这些设置(&R)\0"
    "移除文档(&R)\0"
    "另存为(&S)...\0"
    "另存为(&S)...\tCtrl+S\0"
    "设置(&S)\0"
    "将页面缩小到可打印区域（如有必要）(&S)\0"
    "单页(&S)\tCtrl+6\0"
    "跳过此版本(&S)\0"
    "使用原始页面大小(&U)\0"
    "视图(&V)\0"
    "是(&Y)\0"
    "缩放(&Z)\0"
    "(共 %d 页)\0"
    "(第 %s 页)\0"
    "关于 TarvixPDF\0"
    "添加收藏\0"
    "将第 %s 页添加到收藏夹\0"
    "将第 %s 页添加到收藏夹，名称（可选）:\0"
    "添加到收藏夹\0"
    "高级\0"
    "所有文件\0"
    "所有支持的文档\0"
    "应用程序:\0"
    "是否与 PDF 文件关联？\0"
    "附件: %s\0"
    "作者:\0"
    "自动\0"
    "自动检查更新(&U)\0"
    "书本视图\0"
    "显示侧边栏\tF12\0"
    "书签快捷方式\0"
    "指向第 %s 页的书签快捷方式（%s）\0"
    "书签\0"
    "签名\0"
    "字节\0"
    "CHM 文档\0"
    "无法连接到互联网（错误 %#x）。\0"
    "取消\0"
    "无法打印此文件\0"
    "无法启动反向搜索命令。请检查设置中的命令行。\0"
    "更改语言\0"
    "检查更新(&U)\0"
    "漫画书\0"
    "兼容性\0"
    "连续\0"
    "连续书本视图\0"
    "连续双页\0"
    "参与翻译\0"
    "复制图像(&I)\0"
    "复制链接地址(&L)\0"
    "复制注释(&M)\0"
    "复制文本被拒绝（仅能复制为图像）\0"
    "版权:\0"
    "无法获取打印机属性\0"
    "无法初始化打印机\0"
    "无法渲染页面\0"
    "创建时间:\0"
    "当前文件\0"
    "自定义缩放(&Z)...\tCtrl+Y\0"
    "默认布局(&L):\0"
    "默认缩放(&Z):\0"
    "便携模式下无法更改默认 PDF 阅读器\0"
    "禁止的权限:\0"
    "DjVu 文档\0"
    "文档属性\0"
    "下载\0"
    "退出(&X)\tCtrl+Q\0"
    "EPUB 电子书\0"
    "输入密码\0"
    "请输入此文档的密码:\0"
    "请输入双击 PDF 文档时要调用的命令行:\0"
    "加载 %s 时出错\0"
    "收藏夹(&A)\0"
    "前进(&O)\tAlt+Right Arrow\0"
    "全屏(&U)\tCtrl+L\0"
    "全屏(&U)\tCtrl+Shift+L\0"
    "双页\0"
    "重命名文件失败！\0"
    "保存文件失败\0"
    "快速 Web 查看\0"
    "收藏夹\0"
    "FictionBook 文档\0"
    "找不到文件 %s\0"
    "文件大小:\0"
    "文件:\0"
    "查找(&D)...\tCtrl+F\0"
    "查找\0"
    "查找下一个\0"
    "查找上一个\0"
    "查找:\0"
    "适合内容(&C)\tCtrl+3\0"
    "适合页面(&P)\tCtrl+0\0"
    "适合宽度(&W)\tCtrl+2\0"
    "适合内容\0"
    "适合页面\0"
    "适合宽度\0"
    "适合宽度并连续显示页面\0"
    "适合单页\0"
    "字体:\0"
    "正在排版... %d 页\0"
    "在第 %s 页找到文本\0"
    "在第 %s 页找到文本（再次）\0"
    "经常阅读\0"
    "\0"
    "转到页\0"
    "隐藏经常阅读\0"
    "提示: 按 F3 键可再次查找\0"
    "图像文件 (*.%s)\0"
    "\0"
    "正在加载文件 %s...\0"
    "\0"
    "是否将 PalisorPDF 设为 PDF 文件的默认应用程序？\0"
    "将 PalisorPDF 设为我的默认 PDF 阅读器\0"
    "漫画模式(&G)\0"
    "区分大小写\0"
    "Mobi 文档\0"
    "修改时间:\0"
    "新版本 %s 可用。是否下载新版本？\0"
    "下一页\0"
    "未找到匹配项\0"
    "在第 %u 行附近未找到结果（文件 %s）\0"
    "未找到同步文件\0"
    "此位置没有同步信息\0"
    "页数:\0"
    "确定\0"
    "打开\0"
    "在 PDF-XChange 中打开(&I)\0"
    "打开文档...\0"
    "在 %s 中打开\0"
    "在 Adobe Reader 中打开(&A)\0"
    "在 Foxit Reader 中打开(&F)\0"
    "在 Microsoft HTML Help 中打开(&M)\0"
    "在 Microsoft XPS-Viewer 中打开(&M)\0"
    "属性(&R)\0"
    "属性(&R)\tCtrl+D\0"
    "PDF 文档\0"
    "PDF 优化:\0"
    "PDF 制作程序:\0"
    "PDF 版本:\0"
    "PDF 文档\0"
    "页面(&G)...\tCtrl+G\0"
    "第 %s 页\0"
    "页面大小:\0"
    "页码 %u 不存在\0"
    "页面缩放\0"
    "页面:\0"
    "请稍候 - 正在渲染...\0"
    "PostScript 文档\0"
    "演示(&E)\tCtrl+L\0"
    "上一页\0"
    "打印\0"
    "作为图像打印(&I)（需要更多内存）\0"
    "打印范围\0"
    "指定名称的打印机不存在\0"
    "正在打印。\0"
    "打印仍在进行中。是否中止并退出？\0"
    "打印仍在进行中。是否中止并重新开始？\0"
    "正在打印第 %d 页，共 %d 页...\0"
    "打印出现问题。\0"
    "重命名(&N)...\tF2\0"
    "记住打开的文件(&O)\0"
    "从收藏夹中移除\0"
    "从收藏夹中移除第 %s 页\0"
    "重命名为\0"
    "使用 Windows 配色方案替换文档颜色(&C)\0"
    "向左旋转(&L)\tCtrl+Shift+-\0"
    "向右旋转(&R)\tCtrl+Shift++\0"
    "向左旋转\0"
    "向右旋转\0"
    "另存为\0"
    "保存快捷方式(&H)...\tCtrl+Shift+S\0"
    "正在搜索第 %d 页，共 %d 页...\0"
    "全选(&A)\0"
    "全选(&A)\tCtrl+A\0"
    "按住 Ctrl 键并使用鼠标左键选择内容\0"
    "通过电子邮件发送(&E)...\0"
    "设置反向搜索命令行\0"
    "显示侧边栏\0"
    "显示工具栏(&T)\0"
    "连续显示页面(&P)\0"
    "显示收藏夹\0"
    "显示经常阅读\0"
    "可用时显示侧边栏(&S)\0"
    "单页\0"
    "日志文件路径:\n%s\n%s\0"
    "源文件 %s 没有同步点\0"
    "主题:\0"
    "PalisorPDF 选项\0"
    "PalisorPDF 更新\0"
    "PalisorPDF 检测到崩溃\0"
    "PalisorPDF 是您的默认 PDF 阅读器\0"
    "PalisorPDF 现在应该是您的默认 PDF 阅读器\0"
    "无法打开同步文件\0"
    "带标签的 PDF\0"
    "文本文档\0"
    "标题:\0"
    "未知的源文件 (%s)\0"
    "视图\0"
    "访问网站(&W)\0"
    "警告\0"
    "XPS 文档\0"
    "您使用的已是最新版本。\0"
    "您的版本是 %s\0"
    "缩放\0"
    "放大\0"
    "缩小\0"
    "缩放比例\0"
    "[检测到更改，正在刷新] %s\0"
    "复制文本\0"
    "打印文档\0"
    "请输入 USB Key 的密码\0"
    "签署文件\0"
    "设置\0"
    "警告\0"
    "签名有效，签名者为 %s。\0"
    "签名验证状态\0"
    "签名属性...\0"
    "签名属性\0"
    "详细信息\0"
    "签名者:\0"
    "显示证书...\0"
    "原因:\0"
    "签名日期:\0"
    "位置:\0"
    "有效性摘要\0"
    "联系信息:\0"
    "不可用\0"
    "关闭\0"
    "签名无效。\0"
    "-自应用此签名以来，文档未被修改。\0"
    "-文档中存在错误，签名有遭受攻击的风险。\0"
    "-自应用签名以来，文档已被更改或损坏。\0"
    "-证书已超出有效期。\0"
    "自应用此签名以来，文档未被修改。\0"
    "文档中存在错误，签名有遭受攻击的风险。\0"
    "自应用签名以来，文档已被更改或损坏。\0"
    "证书已超出有效期。\0"
    "-签名者的身份有效。\0"
    "签名者的身份有效。\0"
    "-签名者的身份未知，因为它未包含在您的受信任身份列表中，并且其上级证书均不是受信任的身份。\0"
    "签名者的身份未知，因为它未包含在您的受信任身份列表中，并且其上级证书均不是受信任的身份。\0"
    "签名者: %ws\0"
    "第 %d 页上未签名的签名域\0"
    "签名有效:\0"
    "文档中存在错误:\0"
    "签名无效:\0"
    "签名详细信息...\0"
    "签名时间: %ws\0"
    "第 %d 页上的签名域\0"
    "第 %d 页上签名域的 SubFilter 不受支持\0"
    "签名有效性未知。\0"
    "-签名的 SubFilter 不受支持。\0"
    "-签名者的身份尚未验证。\0"
    "签名未验证\0"
    "签名有效\0"
    "未签名的签名域\0"
    "证书已超出有效期\0"
    "签名者的身份未知\0"
    "文档中存在错误，签名有遭受攻击的风险\0"
    "签名的 SubFilter 不受支持\0"
    "签名无效\0"
    "已签名且所有签名均有效。\0"
    "至少有一个签名域需要签名。\0"
    "至少有一个签名需要验证。\0"
    "至少有一个签名存在问题。\0"
    "至少有一个签名无效。\0"
    "时间戳\0"
    "时间戳设置\0"
    "服务器 URL:\0"
    "启用时间戳\0"
    "请输入时间戳服务 URL\0"
    "PIN 码:\0"
    "登录\0"
    "签名者:\0"
    "查看证书\0"
    "外观:\0"
    "附加签名信息\0"
    "联系信息:\0"
    "我是此文档的作者\0"
    "我已审阅此文档\0"
    "我证明此文档的准确性和真实性\0"
    "我签署此文档表示我同意其中的条款\0"
    "签署文档\0"
    "从 Key 加载证书失败\0"
    "时间戳颁发机构:\0"
    "签名带有时间戳。\0"
    "签名日期/时间来自签名者计算机上的时钟。\0"
    "签名带有时间戳，但无法验证时间戳。\0"
    "签名外观设置\0"
    "签名外观:\0"
    "不可见\0"
    "签名者自定义名称\0"
    "签名者证书主题\0"
    "印章图像\0"
    "32 位 PKCS#11 模块路径:\0"
    "64 位 PKCS#11 模块路径:\0"
    "浏览...\0"
    "P11 模块路径不存在\0"
    "签名外观\0"
    "DLL 文件\0"
    "证书:\0"
    "证书 DN:\0"
    "加载证书失败\0"
    "签名提示\0"
    "请使用鼠标单击并拖动，绘制希望签名出现的区域。拖出所需区域后，将进入签名过程的下一步。\0"
    "不再显示此消息\0"
    "签名者名称:\0"
    "无效的签名区域。\0"
    "数字签名者: \0"
    "日期: \0"
    "请输入签名者的名称\0"
    "正在上传文档...\0"
    "文档上传失败！\0"
    "文档上传完成！\0"
    "正在 PalisorPDF 中打开文档...\0"
    "文档下载失败！\0"
    "清除\0"
    "手写\0"
    "删除签名\0"
    "确认删除\0"
    "确认签名\0"
    "删除\0"
    "确认删除\0"
    "将印章拖到合适的位置，然后单击鼠标右键完成签名\0"
    "将印章拖到合适的位置\0"
    "未签名的预览印章，单击鼠标右键完成签名\0"
    "未签名的预览印章\0"
    "打印失败：打印作业无法写入（磁盘已满或超出文件大小限制）。\0"
    "打印失败：打印机已不可用。\0"
    "打印失败：无法打印该文档。\0"
    "部分页面无法按原样打印，已作为图片打印：第 %s 页。\0"
    "打印失败：第 %d 页无法打印，作为图片也无法打印。未打印任何内容。\0"
    "打印失败：无法启动打印作业。\0"
    "更多\0"
    "打印服务器的答复：%s\0"
    ;

// Terms cannot be carried over character by character: 文件 means document here but file in the
// Simplified block, so All files is 所有檔案 here and 所有文件 there, while PDF Document is PDF 文件 here.
// Format specifiers must keep the types and order of the English text, as with %u before %s in the
// message about a line in a file, because printf-style arguments are matched by position. The
// mnemonic stays a Latin letter in brackets, as in 關於(&A), and the shortcut follows the tab. The
// trailing space in the entry 日期: is part of the text, as in English.
const char gTranslationsTw[] =
    "關於(&A)\0"
    "實際大小(&A)\tCtrl+1\0"
    "進階選項(&A)...\0"
    "所有選定頁面(&A)\0"
    "後退(&B)\tAlt+Left Arrow\0"
    "書本檢視(&B)\tCtrl+8\0"
    "關閉(&C)\tCtrl+W\0"
    "複製所選內容(&C)\0"
    "複製所選內容(&C)\tCtrl+C\0"
    "不再詢問(&D)\0"
    "僅偶數頁(&E)\0"
    "雙頁(&F)\tCtrl+7\0"
    "檔案(&F)\0"
    "尋找內容(&F):\0"
    "第一頁(&F)\tHome\0"
    "頁面適應可列印區域(&F)\0"
    "轉到(&G)\0"
    "轉到頁(&G):\0"
    "幫助(&H)\0"
    "最後一頁(&L)\tEnd\0"
    "縮放比例(&M):\0"
    "手動(&M)\0"
    "區分大小寫(&M)\0"
    "下一頁(&N)\tRight Arrow\0"
    "否(&N)\0"
    "不，謝謝(&N)\0"
    "僅奇數頁(&O)\0"
    "開啟文件(&O)\0"
    "開啟(&O)...\tCtrl+O\0"
    "選項(&O)...\0"
    "密碼(&P):\0"
    "固定文件(&P)\0"
    "上一頁(&P)\tLeft Arrow\0"
    "列印(&P)...\0"
    "列印(&P)...\tCtrl+P\0"
    "列印(&P)... (已禁止)\0"
    "記住此文件的密碼(&R)\0"
    "為每個文件記住這些設定(&R)\0"
    "移除文件(&R)\0"
    "另存為(&S)...\0"
    "另存為(&S)...\tCtrl+S\0"
    "設定(&S)\0"
    "將頁面縮小到可列印區域（如有必要）(&S)\0"
    "單頁(&S)\tCtrl+6\0"
    "跳過此版本(&S)\0"
    "使用原始頁面大小(&U)\0"
    "檢視(&V)\0"
    "是(&Y)\0"
    "縮放(&Z)\0"
    "(共 %d 頁)\0"
    "(第 %s 頁)\0"
    "關於 TarvixPDF\0"
    "新增收藏\0"
    "將第 %s 頁新增到收藏夾\0"
    "將第 %s 頁新增到收藏夾，名稱（可選）:\0"
    "新增到收藏夾\0"
    "進階\0"
    "所有檔案\0"
    "所有支援的文件\0"
    "應用程式:\0"
    "是否與 PDF 檔案關聯？\0"
    "附件: %s\0"
    "作者:\0"
    "自動\0"
    "自動檢查更新(&U)\0"
    "書本檢視\0"
    "顯示側邊欄\tF12\0"
    "書籤捷徑\0"
    "指向第 %s 頁的書籤捷徑（%s）\0"
    "書籤\0"
    "簽名\0"
    "位元組\0"
    "CHM 文件\0"
    "無法連線到網際網路（錯誤 %#x）。\0"
    "取消\0"
    "無法列印此檔案\0"
    "無法啟動反向搜尋命令。請檢查設定中的命令列。\0"
    "更改語言\0"
    "檢查更新(&U)\0"
    "漫畫書\0"
    "相容性\0"
    "連續\0"
    "連續書本檢視\0"
    "連續雙頁\0"
    "參與翻譯\0"
    "複製影像(&I)\0"
    "複製連結地址(&L)\0"
    "複製註解(&M)\0"
    "複製文字被拒絕（僅能複製為影像）\0"
    "版權:\0"
    "無法取得印表機屬性\0"
    "無法初始化印表機\0"
    "無法渲染頁面\0"
    "建立時間:\0"
    "目前檔案\0"
    "自訂縮放(&Z)...\tCtrl+Y\0"
    "預設版面配置(&L):\0"
    "預設縮放(&Z):\0"
    "便攜模式下無法更改預設 PDF 閱讀器\0"
    "禁止的許可權:\0"
    "DjVu 文件\0"
    "文件屬性\0"
    "下載\0"
    "退出(&X)\tCtrl+Q\0"
    "EPUB 電子書\0"
    "輸入密碼\0"
    "請輸入此文件的密碼:\0"
    "請輸入雙擊 PDF 文件時要呼叫的命令列:\0"
    "載入 %s 時出錯\0"
    "收藏夾(&A)\0"
    "前進(&O)\tAlt+Right Arrow\0"
    "全螢幕(&U)\tCtrl+L\0"
    "全螢幕(&U)\tCtrl+Shift+L\0"
    "雙頁\0"
    "重新命名檔案失敗！\0"
    "儲存檔案失敗\0"
    "快速 Web 檢視\0"
    "收藏夾\0"
    "FictionBook 文件\0"
    "找不到檔案 %s\0"
    "檔案大小:\0"
    "檔案:\0"
    "尋找(&D)...\tCtrl+F\0"
    "尋找\0"
    "尋找下一個\0"
    "尋找上一個\0"
    "尋找:\0"
    "適合內容(&C)\tCtrl+3\0"
    "適合頁面(&P)\tCtrl+0\0"
    "適合寬度(&W)\tCtrl+2\0"
    "適合內容\0"
    "適合頁面\0"
    "適合寬度\0"
    "適合寬度並連續顯示頁面\0"
    "適合單頁\0"
    "字型:\0"
    "正在排版... %d 頁\0"
    "在第 %s 頁找到文字\0"
    "在第 %s 頁找到文字（再次）\0"
    "經常閱讀\0"
    "\0"
    "轉到頁\0"
    "隱藏經常閱讀\0"
    "提示: 按 F3 鍵可再次尋找\0"
    "影像檔案 (*.%s)\0"
    "\0"
    "正在載入檔案 %s...\0"
    "\0"
    "是否將 PalisorPDF 設為 PDF 檔案的預設應用程式？\0"
    "將 PalisorPDF 設為我的預設 PDF 閱讀器\0"
    "漫畫模式(&G)\0"
    "區分大小寫\0"
    "Mobi 文件\0"
    "修改時間:\0"
    "新版本 %s 可用。是否下載新版本？\0"
    "下一頁\0"
    "未找到匹配項\0"
    "在第 %u 行附近未找到結果（檔案 %s）\0"
    "未找到同步檔案\0"
    "此位置沒有同步資訊\0"
    "頁數:\0"
    "確定\0"
    "開啟\0"
    "在 PDF-XChange 中開啟(&I)\0"
    "開啟文件...\0"
    "在 %s 中開啟\0"
    "在 Adobe Reader 中開啟(&A)\0"
    "在 Foxit Reader 中開啟(&F)\0"
    "在 Microsoft HTML Help 中開啟(&M)\0"
    "在 Microsoft XPS-Viewer 中開啟(&M)\0"
    "屬性(&R)\0"
    "屬性(&R)\tCtrl+D\0"
    "PDF 文件\0"
    "PDF 最佳化:\0"
    "PDF 製作程式:\0"
    "PDF 版本:\0"
    "PDF 文件\0"
    "頁面(&G)...\tCtrl+G\0"
    "第 %s 頁\0"
    "頁面大小:\0"
    "頁碼 %u 不存在\0"
    "頁面縮放\0"
    "頁面:\0"
    "請稍候 - 正在渲染...\0"
    "PostScript 文件\0"
    "簡報(&E)\tCtrl+L\0"
    "上一頁\0"
    "列印\0"
    "作為影像列印(&I)（需要更多記憶體）\0"
    "列印範圍\0"
    "指定名稱的印表機不存在\0"
    "正在列印。\0"
    "列印仍在進行中。是否中止並退出？\0"
    "列印仍在進行中。是否中止並重新開始？\0"
    "正在列印第 %d 頁，共 %d 頁...\0"
    "列印出現問題。\0"
    "重新命名(&N)...\tF2\0"
    "記住開啟的檔案(&O)\0"
    "從收藏夾中移除\0"
    "從收藏夾中移除第 %s 頁\0"
    "重新命名為\0"
    "使用 Windows 配色方案替換文件顏色(&C)\0"
    "向左旋轉(&L)\tCtrl+Shift+-\0"
    "向右旋轉(&R)\tCtrl+Shift++\0"
    "向左旋轉\0"
    "向右旋轉\0"
    "另存為\0"
    "儲存捷徑(&H)...\tCtrl+Shift+S\0"
    "正在搜尋第 %d 頁，共 %d 頁...\0"
    "全選(&A)\0"
    "全選(&A)\tCtrl+A\0"
    "按住 Ctrl 鍵並使用滑鼠左鍵選擇內容\0"
    "透過電子郵件傳送(&E)...\0"
    "設定反向搜尋命令列\0"
    "顯示側邊欄\0"
    "顯示工具列(&T)\0"
    "連續顯示頁面(&P)\0"
    "顯示收藏夾\0"
    "顯示經常閱讀\0"
    "可用時顯示側邊欄(&S)\0"
    "單頁\0"
    "日誌檔案路徑:\n%s\n%s\0"
    "原始檔 %s 沒有同步點\0"
    "主題:\0"
    "PalisorPDF 選項\0"
    "PalisorPDF 更新\0"
    "PalisorPDF 偵測到崩潰\0"
    "PalisorPDF 是您的預設 PDF 閱讀器\0"
    "PalisorPDF 現在應該是您的預設 PDF 閱讀器\0"
    "無法開啟同步檔案\0"
    "帶標籤的 PDF\0"
    "文字文件\0"
    "標題:\0"
    "未知的原始檔 (%s)\0"
    "檢視\0"
    "造訪網站(&W)\0"
    "警告\0"
    "XPS 文件\0"
    "您使用的已是最新版本。\0"
    "您的版本是 %s\0"
    "縮放\0"
    "放大\0"
    "縮小\0"
    "縮放比例\0"
    "[偵測到更改，正在重新整理] %s\0"
    "複製文字\0"
    "列印文件\0"
    "請輸入 USB Key 的密碼\0"
    "簽署檔案\0"
    "設定\0"
    "警告\0"
    "簽名有效，簽名者為 %s。\0"
    "簽名驗證狀態\0"
    "簽名屬性...\0"
    "簽名屬性\0"
    "詳細資訊\0"
    "簽名者:\0"
    "顯示憑證...\0"
    "原因:\0"
    "簽名日期:\0"
    "位置:\0"
    "有效性摘要\0"
    "聯絡資訊:\0"
    "不可用\0"
    "關閉\0"
    "簽名無效。\0"
    "-自應用此簽名以來，文件未被修改。\0"
    "-文件中存在錯誤，簽名有遭受攻擊的風險。\0"
    "-自應用簽名以來，文件已被更改或損壞。\0"
    "-憑證已超出有效期。\0"
    "自應用此簽名以來，文件未被修改。\0"
    "文件中存在錯誤，簽名有遭受攻擊的風險。\0"
    "自應用簽名以來，文件已被更改或損壞。\0"
    "憑證已超出有效期。\0"
    "-簽名者的身份有效。\0"
    "簽名者的身份有效。\0"
    "-簽名者的身份未知，因為它未包含在您的受信任身份列表中，並且其上級憑證均不是受信任的身份。\0"
    "簽名者的身份未知，因為它未包含在您的受信任身份列表中，並且其上級憑證均不是受信任的身份。\0"
    "簽名者: %ws\0"
    "第 %d 頁上未簽名的簽名域\0"
    "簽名有效:\0"
    "文件中存在錯誤:\0"
    "簽名無效:\0"
    "簽名詳細資訊...\0"
    "簽名時間: %ws\0"
    "第 %d 頁上的簽名域\0"
    "第 %d 頁上簽名域的 SubFilter 不受支援\0"
    "簽名有效性未知。\0"
    "-簽名的 SubFilter 不受支援。\0"
    "-簽名者的身份尚未驗證。\0"
    "簽名未驗證\0"
    "簽名有效\0"
    "未簽名的簽名域\0"
    "憑證已超出有效期\0"
    "簽名者的身份未知\0"
    "文件中存在錯誤，簽名有遭受攻擊的風險\0"
    "簽名的 SubFilter 不受支援\0"
    "簽名無效\0"
    "已簽名且所有簽名均有效。\0"
    "至少有一個簽名域需要簽名。\0"
    "至少有一個簽名需要驗證。\0"
    "至少有一個簽名存在問題。\0"
    "至少有一個簽名無效。\0"
    "時間戳\0"
    "時間戳設定\0"
    "伺服器 URL:\0"
    "啟用時間戳\0"
    "請輸入時間戳服務 URL\0"
    "PIN 碼:\0"
    "登入\0"
    "簽名者:\0"
    "檢視憑證\0"
    "外觀:\0"
    "附加簽名資訊\0"
    "聯絡資訊:\0"
    "我是此文件的作者\0"
    "我已審閱此文件\0"
    "我證明此文件的準確性和真實性\0"
    "我簽署此文件表示我同意其中的條款\0"
    "簽署文件\0"
    "從 Key 載入憑證失敗\0"
    "時間戳頒發機構:\0"
    "簽名帶有時間戳。\0"
    "簽名日期/時間來自簽名者電腦上的時鐘。\0"
    "簽名帶有時間戳，但無法驗證時間戳。\0"
    "簽名外觀設定\0"
    "簽名外觀:\0"
    "不可見\0"
    "簽名者自訂名稱\0"
    "簽名者憑證主題\0"
    "印章影像\0"
    "32 位 PKCS#11 模組路徑:\0"
    "64 位 PKCS#11 模組路徑:\0"
    "瀏覽...\0"
    "P11 模組路徑不存在\0"
    "簽名外觀\0"
    "DLL 檔案\0"
    "憑證:\0"
    "憑證 DN:\0"
    "載入憑證失敗\0"
    "簽名提示\0"
    "請使用滑鼠單擊並拖動，繪製希望簽名出現的區域。拖出所需區域後，將進入簽名過程的下一步。\0"
    "不再顯示此訊息\0"
    "簽名者名稱:\0"
    "無效的簽名區域。\0"
    "數位簽章者: \0"
    "日期: \0"
    "請輸入簽名者的名稱\0"
    "正在上傳文件...\0"
    "文件上傳失敗！\0"
    "文件上傳完成！\0"
    "正在 PalisorPDF 中開啟文件...\0"
    "文件下載失敗！\0"
    "清除\0"
    "手寫\0"
    "刪除簽名\0"
    "確認刪除\0"
    "確認簽名\0"
    "刪除\0"
    "確認刪除\0"
    "將印章拖到合適的位置，然後單擊滑鼠右鍵完成簽名\0"
    "將印章拖到合適的位置\0"
    "未簽名的預覽印章，單擊滑鼠右鍵完成簽名\0"
    "未簽名的預覽印章\0"
    "列印失敗：列印工作無法寫入（磁碟已滿或超出檔案大小限制）。\0"
    "列印失敗：印表機已無法使用。\0"
    "列印失敗：無法列印此文件。\0"
    "部分頁面無法依原樣列印，已作為圖片列印：第 %s 頁。\0"
    "列印失敗：第 %d 頁無法列印，作為圖片也無法列印。未列印任何內容。\0"
    "列印失敗：無法啟動列印工作。\0"
    "更多\0"
    "列印伺服器的回覆：%s\0"
    ;

// clang-format on

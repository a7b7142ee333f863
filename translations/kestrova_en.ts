<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>CoreText</name>
    <message>
        <source>开始验证</source>
        <translation>Verify</translation>
    </message>
    <message>
        <source>停止验证</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>暂停验证</source>
        <translation>Pause</translation>
    </message>
    <message>
        <source>恢复验证</source>
        <translation>Resume</translation>
    </message>
    <message>
        <source>等待验证</source>
        <translation>Waiting</translation>
    </message>
    <message>
        <source>正在验证...</source>
        <translation>Checking...</translation>
    </message>
    <message>
        <source>可以用</source>
        <translation>Usable</translation>
    </message>
    <message>
        <source>不可用</source>
        <translation>Unusable</translation>
    </message>
    <message>
        <source>验证页面无应答</source>
        <translation>the probe page did not answer</translation>
    </message>
    <message>
        <source>本机文件描述符已用尽</source>
        <translation>this machine ran out of file descriptors</translation>
    </message>
    <message>
        <source>本机内存或网络缓冲区不足</source>
        <translation>this machine is short of memory or network buffers</translation>
    </message>
    <message>
        <source>本机没有可用的端口</source>
        <translation>this machine has no free port</translation>
    </message>
    <message>
        <source>本机没有网络路由</source>
        <translation>this machine has no network route</translation>
    </message>
    <message>
        <source>本机无法创建线程</source>
        <translation>this machine cannot start a thread</translation>
    </message>
    <message>
        <source>本机无法创建请求对象</source>
        <translation>this machine cannot create a request</translation>
    </message>
    <message>
        <source>验证已停止</source>
        <translation>verification was stopped</translation>
    </message>
    <message>
        <source>没有重复的内容！</source>
        <translation>No duplicates found!</translation>
    </message>
    <message>
        <source>保存成功！</source>
        <translation>Saved!</translation>
    </message>
    <message>
        <source>文件已存在，要替换它吗？</source>
        <translation>The file already exists. Replace it?</translation>
    </message>
    <message>
        <source>文本文档</source>
        <translation>Text files</translation>
    </message>
    <message>
        <source>磁盘空间不足</source>
        <translation>The disk is full</translation>
    </message>
    <message>
        <source>磁盘配额已用完</source>
        <translation>The disk quota is used up</translation>
    </message>
    <message>
        <source>文件太大</source>
        <translation>The file is too large</translation>
    </message>
    <message>
        <source>没有写入权限</source>
        <translation>No permission to write</translation>
    </message>
    <message>
        <source>磁盘是只读的</source>
        <translation>The disk is read-only</translation>
    </message>
    <message>
        <source>这是一个文件夹</source>
        <translation>This is a folder</translation>
    </message>
    <message>
        <source>文件夹不存在</source>
        <translation>The folder does not exist</translation>
    </message>
    <message>
        <source>路径中有一段不是文件夹</source>
        <translation>Part of the path is not a folder</translation>
    </message>
    <message>
        <source>文件名太长</source>
        <translation>The file name is too long</translation>
    </message>
    <message>
        <source>读写出错</source>
        <translation>Input/output error</translation>
    </message>
    <message>
        <source>过于复杂</source>
        <translation>was too complex</translation>
    </message>
    <message>
        <source>代理(%1)</source>
        <translation>Proxies (%1)</translation>
    </message>
    <message>
        <source>共删除%1个重复内容！</source>
        <translation>Duplicates removed: %1</translation>
    </message>
    <message>
        <source>保存失败：%1 (%2)</source>
        <translation>Saving failed: %1 (%2)</translation>
    </message>
    <message>
        <source>保存失败：%1</source>
        <translation>Saving failed: %1</translation>
    </message>
    <message>
        <source>IP代理 [%1] %2</source>
        <translation>Proxy [%1] %2</translation>
    </message>
    <message>
        <source>IP代理 [%1] 未验证：%2</source>
        <translation>Proxy [%1] not verified: %2</translation>
    </message>
    <message>
        <source> - 注意：本机无法直接打开验证页面 %1（%2），失败的代理待页面恢复后重试</source>
        <translation> - Note: this machine cannot open the probe page %1 directly (%2); failed proxies are tried again once the page is back</translation>
    </message>
    <message>
        <source> - 验证页面已恢复：%1</source>
        <translation> - The probe page is back: %1</translation>
    </message>
    <message>
        <source> - 注意：验证线程数量 %1 超出本机所能容纳，同时最多验证 %2 个</source>
        <translation> - Note: %1 threads are more than this machine can hold; verifying at most %2 at once</translation>
    </message>
    <message>
        <source> - 代理验证完毕！有效代理：%1 个 失效代理：%2 个</source>
        <translation> - Verification done! Usable proxies: %1, unusable proxies: %2</translation>
    </message>
    <message>
        <source> - 未验证代理：%1 个（本机原因，未清除）</source>
        <translation> - Proxies not verified: %1 (this machine&apos;s fault, not removed)</translation>
    </message>
    <message>
        <source> - 未验证代理：%1 个（验证页面无应答，未清除）</source>
        <translation> - Proxies not verified: %1 (the probe page did not answer, not removed)</translation>
    </message>
    <message>
        <source> - 失效代理已清除！共清除 %1 个 失效代理</source>
        <translation> - Unusable proxies removed! %1 removed in all</translation>
    </message>
    <message>
        <source>探测到地址：[%1]</source>
        <translation>Page fetched: [%1]</translation>
    </message>
    <message>
        <source>共有代理数量：%1</source>
        <translation>Proxies found: %1</translation>
    </message>
    <message>
        <source>%1（页面超过 %2 的大小上限，只读取了前 %2）</source>
        <translation>%1 (the page is over the size limit of %2; only its first %2 were read)</translation>
    </message>
    <message>
        <source>%1（从字节偏移 %2 起的搜索%3，已停止，页面其余部分未搜索）</source>
        <translation>%1 (the search from byte offset %2 %3 and was stopped; the rest of the page was not searched)</translation>
    </message>
    <message>
        <source>超过本页 %1的处理器时间上限</source>
        <translation>went over the page&apos;s processor time limit of %1</translation>
    </message>
    <message>
        <source>%1 秒</source>
        <translation>%1 s</translation>
    </message>
    <message>
        <source>%1 毫秒</source>
        <translation>%1 ms</translation>
    </message>
    <message>
        <source>%1 字节</source>
        <translation>%1 bytes</translation>
    </message>
</context>
<context>
    <name>HarvestWindow</name>
    <message>
        <source>获取地址（一行一个）</source>
        <translation>Source pages (one per line)</translation>
    </message>
    <message>
        <source>正则表达式</source>
        <translation>Regular expression</translation>
    </message>
    <message>
        <source>开始获取</source>
        <translation>Harvest</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>Kestrova By：Kestrova Team  https://kestrova.example/</source>
        <translation>Kestrova By: Kestrova Team  https://kestrova.example/</translation>
    </message>
    <message>
        <source>代理(0)</source>
        <translation>Proxies (0)</translation>
    </message>
    <message>
        <source>截取代理</source>
        <translation>Harvest Proxies</translation>
    </message>
    <message>
        <source>添加到列表</source>
        <translation>Add to List</translation>
    </message>
    <message>
        <source>导入代理</source>
        <translation>Import</translation>
    </message>
    <message>
        <source>导出代理</source>
        <translation>Export</translation>
    </message>
    <message>
        <source>删除重复</source>
        <translation>Dedupe</translation>
    </message>
    <message>
        <source>清空代理</source>
        <translation>Clear</translation>
    </message>
    <message>
        <source>设置超时时间</source>
        <translation>Timeout</translation>
    </message>
    <message>
        <source>验证线程数量</source>
        <translation>Threads</translation>
    </message>
    <message>
        <source>开始验证</source>
        <translation>Verify</translation>
    </message>
    <message>
        <source>暂停验证</source>
        <translation>Pause</translation>
    </message>
</context>
<context>
    <name>ProxyTableModel</name>
    <message>
        <source>序号</source>
        <translation>No.</translation>
    </message>
    <message>
        <source>代理IP</source>
        <translation>Proxy</translation>
    </message>
    <message>
        <source>验证状态</source>
        <translation>Status</translation>
    </message>
</context>
<context>
    <name>UserDialogs</name>
    <message>
        <source>信息：</source>
        <translation>Information</translation>
    </message>
</context>
</TS>

<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>Tfscheduler</name>
    <message>
        <source>不限制任务结束时间     </source>
        <translation>No end time</translation>
    </message>
    <message>
        <source>结束时间 ： </source>
        <translation>End time : </translation>
    </message>
    <message>
        <source>不限制结束时间</source>
        <translation>No end time</translation>
    </message>
    <message>
        <source>结束时间：</source>
        <translation>End time :</translation>
    </message>
    <message>
        <source>高级设置</source>
        <translation>Advanced...</translation>
    </message>
    <message>
        <source>密码不一致!</source>
        <translation>The password and its confirmation differ!</translation>
    </message>
    <message>
        <source>Type ：%1</source>
        <translation>Type : %1</translation>
    </message>
    <message>
        <source>Run Time ：</source>
        <translation>Run Time :</translation>
    </message>
    <message>
        <source>In selected month(s)， Perform this task on %1 day.</source>
        <translation>In selected month(s), perform this task on day %1.</translation>
    </message>
    <message>
        <source>In selected month(s)， Perform this task on %1 %2 .</source>
        <translation>In selected month(s), perform this task on the %1 %2.</translation>
    </message>
</context>
<context>
    <name>Tfadsetting</name>
    <message>
        <source>任务高级设置</source>
        <translation>Advanced Task Settings</translation>
    </message>
    <message>
        <source>任务重复</source>
        <translation>Repeat task</translation>
    </message>
    <message>
        <source>在任务启动后的</source>
        <translation>For</translation>
    </message>
    <message>
        <source>分钟内，</source>
        <translation>minutes after the task starts,</translation>
    </message>
    <message>
        <source>每隔</source>
        <translation>run it every</translation>
    </message>
    <message>
        <source>分钟执行一次。</source>
        <translation>minutes.</translation>
    </message>
    <message>
        <source>时间长度必须大于或等于时间间隔!</source>
        <translation>The duration must be at least as long as the interval!</translation>
    </message>
</context>
<context>
    <name>TEndTimeEdit</name>
    <message>
        <source>当天</source>
        <translation>Same day</translation>
    </message>
    <message>
        <source>次日</source>
        <translation>Next day</translation>
    </message>
    <message>
        <source>第%1天</source>
        <translation>Day %1</translation>
    </message>
</context>
<context>
    <name>Tfdataedit</name>
    <message>
        <source>请输入认证名!</source>
        <translation>Please enter a login name!</translation>
    </message>
    <message>
        <source>密码不能为空!</source>
        <translation>The password must not be empty!</translation>
    </message>
    <message>
        <source>两次输入的密码不一致,请重新输入!</source>
        <translation>The two passwords differ, please enter them again!</translation>
    </message>
</context>
</TS>

// A stand-in for a paging gateway: records every POST it receives as one
// line of JSON, {"at": arrival in Unix seconds, "body": the request body},
// so a test can count the notifications and time them.
//   node webhook_receiver.js ADDRESS PORT FILE
'use strict';
const fs = require('fs');
const http = require('http');

const [address, port, file] = process.argv.slice(2);
http.createServer((request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
        if (request.method === 'POST') {
            const at = Date.now() / 1000;
            const text = Buffer.concat(chunks).toString('utf8');
            let body;
            try {
                body = JSON.parse(text);
            } catch (error) {
                body = text;
            }
            fs.appendFileSync(file, JSON.stringify({ at, body }) + '\n');
        }
        response.end();
    });
}).listen(Number(port), address);
